// Jobs: installing the running one on its context, and the plans of the
// walks the nodes open through it.
#include "nuv/read/job.hpp"

#include "nuv/read/relayout_scope.hpp"
#include "nuv/read/remap_scatter.hpp"
#include "nuv/read/source_order.hpp"

namespace nuv::read {

Job::Job(storage::ReadContext& ctx) : ctx_(ctx), root_(this) {
  if (Job* running = Job::running(ctx)) {
    root_ = running;
    return;
  }
  ctx.set_job(this);
  ctx.block_cache().start_call();
}

Job::~Job() {
  if (root_ == this) ctx_.set_job(nullptr);
}

Job* Job::running(storage::ReadContext& ctx) {
  // Only a Job installs itself on a context.
  return static_cast<Job*>(ctx.job());
}

void Job::set_scope(RelayoutScope* scope) {
  root_->scope_ = scope;
  root_->planning_ = scope != nullptr;
}

bool Job::take_stage_writer() {
  const bool writer = root_->next_walk_writes_stage_;
  root_->next_walk_writes_stage_ = false;
  return writer;
}

const storage::ArrayStorageAny* Job::staged_for(const storage::ArrayStorageAny& node) {
  RelayoutScope* scope = root_->scope_;
  if (scope == nullptr) return nullptr;
  if (const storage::ArrayStorageAny* staged = scope->staged_for(node)) return staged;
  // A reshape read chunk by chunk would read its source once per chunk that
  // cuts across the source's blocks.
  if (node.reshaped_source() == nullptr) return nullptr;
  const storage::ArrayStorage* key = node.node().get();
  for (const auto& [reshape, planned] : root_->reshapes_)
    if (reshape == key) return planned.get();
  return root_->reshapes_.emplace_back(key, planned_reshape(node)).second.get();
}

void Job::open_walk(const storage::ChunkWalk& walk) {
  root_->walks_.push_back(std::make_unique<RelayoutScope>(*root_, ctx_, walk));
}

void Job::close_walk() noexcept {
  root_->walks_.pop_back();
}

bool Job::fold_in_source_order(const storage::ArrayStorageAny& input, std::span<const bool> reduced,
                               std::span<const storage::IndexRange> region,
                               storage::ReadContext& ctx, const std::function<void()>& start,
                               const storage::LineFold& fold) {
  const std::optional<SourceOrderFold> plan = SourceOrderFold::plan(input, reduced, region);
  if (!plan) return false;
  start();
  plan->run(ctx, fold);
  return true;
}

bool Job::folds_in_source_order(const storage::ArrayStorageAny& input,
                                std::span<const bool> reduced,
                                std::span<const storage::IndexRange> region) const {
  return SourceOrderFold::plan(input, reduced, region).has_value();
}

void Job::in_one_plan(storage::ReadContext& ctx, const std::function<void()>& body) {
  if (scope() != nullptr) {
    body();
    return;
  }
  // A plan of the folds' own, which stages nothing.
  next_walk_writes_stage();
  const RelayoutScope own(*this, ctx, storage::ChunkWalk{});
  body();
}

}  // namespace nuv::read
