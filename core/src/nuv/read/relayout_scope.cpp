// Planning the nodes a chunked read meets, widening the decoded-block cache
// for grouped walks, and writing stages to temporary files.
#include "nuv/read/relayout_scope.hpp"

#include <algorithm>

#include "nuv/read/chain_levels.hpp"
#include "nuv/read/compact.hpp"
#include "nuv/read/compose.hpp"
#include "nuv/read/job.hpp"
#include "nuv/read/memory_stage.hpp"
#include "nuv/read/relayout_plan.hpp"
#include "nuv/read/stage_file.hpp"
#include "nuv/storage/compaction.hpp"
#include "nuv/storage/index_map.hpp"

namespace nuv::read {

using storage::ArrayStorageAny;

namespace {

// The node's values in a temporary file, raw, as `compaction` lays them out.
// Only the blocks being read ever sit in memory, and each costs a copy in and
// one out, not an encode and a decode.
std::shared_ptr<const ArrayStorageAny> staged_copy(const ArrayStorageAny& node,
                                                   const storage::CompactionPlan& compaction,
                                                   Job& job, storage::ReadContext& ctx) {
  auto stage = std::make_shared<const ArrayStorageAny>(job.next_walk_writing([&] {
    return stage_blocks(node, compaction, ctx, any_order_walk(node, compaction).span());
  }));
  ++ctx.counts().written_stages;
  return stage;
}

// The node's values with the plan's block shape, written in whole write
// cells so that the node reads its source in the source's own order.
std::shared_ptr<const ArrayStorageAny> write_stage(const ArrayStorageAny& node,
                                                   const RelayoutPlan& plan, Job& job,
                                                   storage::ReadContext& ctx) {
  const std::size_t n = node.ndim();
  BlockShape block;
  for (auto b : plan.stage_block)
    block.push_back(static_cast<std::uint32_t>(b));
  storage::ArrayParams params;
  params.set_block_shape(block.span());
  storage::BlockShapeTags tags;
  tags.resize(n, storage::BlockShapeTag::Fixed);
  params.set_block_shape_tag(tags.span());
  storage::CompactionPlan compaction = storage::plan_compaction(node, params);
  DimDyn chunk_blocks;
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint64_t blocks = std::max<std::uint64_t>(plan.write_cell[k] / block[k], 1);
    chunk_blocks.push_back(std::min(blocks, std::max<std::uint64_t>(compaction.block_grid[k], 1)));
  }
  compaction.set_chunk_blocks(chunk_blocks.span());
  return staged_copy(node, compaction, job, ctx);
}

}  // namespace

std::shared_ptr<const ArrayStorageAny> stage_whole(const ArrayStorageAny& node, Job& job,
                                                   storage::ReadContext& ctx) {
  return staged_copy(node, storage::plan_compaction(node, storage::ArrayParams{}), job, ctx);
}

RelayoutScope::RelayoutScope(Job& job, storage::ReadContext& ctx, const storage::ChunkWalk& walk)
    : job_(job),
      ctx_(ctx),
      outer_(job.scope()),
      shape_(walk.shape),
      region_(walk.region),
      chunk_(walk.chunk),
      order_(walk.order),
      group_(walk.group),
      reader_(walk.reader),
      writes_stage_(job.take_stage_writer()) {
  job_.set_scope(this);
  // A compressed leaf is never planned where the walk meets it (staged_for),
  // so its prediction is made here, before any of it is read.
  // Where the budget leaves the cache less than the prediction assumes, it
  // is predicted again for the cache the walk has.
  if (walk.input != nullptr && walk.input->as_compact() != nullptr) {
    const auto predict = [&](std::uint64_t capacity) {
      return predicted_decodes(*walk.input, region_.span(), chunk_.span(), order_.span(), true,
                               group_.span(), capacity);
    };
    std::optional<DecodePrediction> decodes = predict(0);
    if (!decodes) return;
    keep_for(*decodes, false);
    const std::uint64_t held = ctx_.block_cache().call_max_bytes();
    if (held < decodes->kept_by_remapped_walk()) decodes = predict(held);
    if (decodes) predicted_ = decodes->per_block;
  }
}

RelayoutScope::~RelayoutScope() {
  job_.set_scope(outer_);
  job_.ledger().release_cache(widened_bytes_);
  job_.ledger().give_back(storage::Holding::Stages, staged_bytes_);
}

std::uint64_t RelayoutScope::parts() const {
  // Chunks clipped at the region's edges count for what they hold: a walk of
  // 2.5 chunks along an axis asks for 2.5 chunks' worth.
  double parts = 1.0;
  for (const RelayoutScope* scope = this; scope != nullptr; scope = scope->outer_) {
    parts *= static_cast<double>(scope->fold_pieces_);
    const DimDyn& part = scope->part_.empty() ? scope->chunk_ : scope->part_;
    // A walk with no shape (a fold's own plan) asks as often as the walk around it.
    for (std::size_t k = 0; k < part.size() && k < scope->region_.size(); ++k) {
      const double len = static_cast<double>(scope->region_[k].len());
      parts *= std::max(len / static_cast<double>(std::max<std::uint64_t>(part[k], 1)), 1.0);
    }
  }
  return parts >= 0x1p63 ? UINT64_MAX : static_cast<std::uint64_t>(parts);
}

bool RelayoutScope::folds_whole(const storage::ArrayStorage& node) const {
  for (const RelayoutScope* scope = this; scope != nullptr; scope = scope->outer_)
    if (std::ranges::find(scope->folds_whole_, &node) != scope->folds_whole_.end()) return true;
  return false;
}

void RelayoutScope::widen_cache(std::uint64_t bytes) {
  widened_bytes_ += bytes;
  job_.ledger().ask_for_cache(bytes);
}

void RelayoutScope::keep_decoded(std::uint64_t bytes) {
  if (bytes <= kept_decoded_) return;
  const std::uint64_t more = std::min(bytes - kept_decoded_, job_.ledger().cache_room());
  if (more == 0) return;
  widen_cache(more);
  kept_decoded_ += more;
}

void RelayoutScope::keep_for(const DecodePrediction& decodes, bool remaps) {
  // Too many decodes: the cache keeps every block until the walk comes back
  // to it, where the budget allows. Else the walk keeps to the prediction
  // where the cache holds what two chunks in a row touch; a plain walk's,
  // where a call's share does not.
  input_predicted_ = true;
  const std::uint64_t share = ctx_.block_cache().call_max_bytes();
  if (decodes.per_block > kMostDecodesPerBlock) {
    keep_decoded(decodes.once);
  } else if (remaps) {
    keep_decoded(decodes.kept_by_remapped_walk());
  } else if (decodes.two_chunks > share) {
    keep_decoded(decodes.two_chunks - share);
  }
}

// What the plan does with a node the first time the walk meets it, and the
// facts that chose it. A part read into memory is read by trying it, where
// the plan is decided.
struct RelayoutScope::NodePlan {
  // Nothing: read as it is, nothing noted.
  std::optional<storage::Strategy> strategy = {};
  storage::PlanFacts facts;
  // Read in the node's place: a part in memory, or the tree its views leave.
  std::shared_ptr<const ArrayStorageAny> part = {};
  // On the way, whatever the strategy: the reductions the views move, folded
  // whole, and the decodes the cache is widened for.
  std::vector<const storage::ArrayStorage*> folds = {};
  std::optional<DecodePrediction> decodes = {};
  bool remaps = false;
  RelayoutPlan relayout = {};
};

RelayoutScope::NodePlan RelayoutScope::plan_node(const ArrayStorageAny& node, std::uint64_t left) {
  using storage::Strategy;
  NodePlan plan{.facts = {.left = left}};
  if (in_memory_) {
    // A transpose in a chain of transposed steps, decoded whole, would decode
    // the next one whole inside it: a copy per level held at once.
    if (transposes_chain_of_transposes(node)) {
      plan.strategy = Strategy::ChainLevelTransposed;
      return plan;
    }
    std::uint64_t taken = 0;
    plan.part = decode_in_memory(node, region_.span(), left, taken, loan_, ctx_);
    if (plan.part) {
      plan.strategy = Strategy::DecodedInMemory;
      plan.facts.held = taken;
      return plan;
    }
  }
  // A node over arrays in memory alone (a broadcast climatology) decodes
  // nothing a copy would save.
  if (job_.stands_on_memory(node)) {
    plan.strategy = Strategy::ReadAsItIs;
    return plan;
  }
  // Rule 2 (compose.hpp): a node whose sources the walk's chunks would cut
  // across, decoding their blocks too often, is read once in their order.
  // The walk's own input is predicted too where no view remaps it: a walk
  // across the blocks (a reduction's chunks narrower than them) comes back
  // to them once per sweep.
  const bool first = planned_.size() == 1 && !input_predicted_;
  const storage::ArrayStorageAny& composed = job_.composed(node);
  const bool plain_now = views_cancel(node, composed);
  plan.remaps =
      !plain_now && (storage::index_mapped(node) != nullptr || composed.node() != node.node());
  // Else the node's layout decides (plan_layout).
  if (!plan.remaps && !first && !plain_now) return plan;
  if (job_.predicts(composed)) {
    plan.decodes = predicted_decodes(composed, region_.span(), chunk_.span(), order_.span(),
                                     !plan.remaps, group_.span());
    // A walk whose chunks only move whole axes below is left to the node's
    // layout (plan_layout). Where it has none, it is predicted as it is, and
    // heeded only past the bound: a reshape over a transpose, its chunks
    // whole rows of the transpose, crosses every block in each; where its
    // chunks split those rows past following, each may decode them all.
    if (!plan.decodes && plan.remaps && !node.source_cells()) {
      plan.decodes = predicted_decodes(composed, region_.span(), chunk_.span(), order_.span(), true,
                                       group_.span());
      if (!plan.decodes && node.reshaped_source() != nullptr)
        plan.decodes = decodes_at_most(composed, region_.span(), chunk_.span());
      if (plan.decodes && plan.decodes->per_block <= kMostDecodesPerBlock) plan.decodes.reset();
    }
  }
  const bool decodes_too_often =
      plan.decodes && plan.decodes->per_block > kMostDecodesPerBlock && plan.remaps;
  // A view that only repeats results the job keeps reads them where they
  // stand: its prediction counted the results' own blocks, which nothing decodes.
  if (decodes_too_often && repeats_folds_only(composed, region_.span())) {
    plan.decodes.reset();
    plan.strategy = Strategy::ReadAsItIs;
    return plan;
  }
  // A stage's own writer stages nothing more (planning never recurses), but
  // keeps what its walk comes back to decoded as any walk does.
  if (decodes_too_often && !writes_stage_ && !job_.stage_being_written()) {
    std::uint64_t taken = 0;
    plan.part = job_.next_walk_writing([&] {
      return job_.writing_stage(
          [&] { return read_once_in_memory(node, composed, region_.span(), left, taken, ctx_); });
    });
    if (plan.part) {
      plan.strategy = Strategy::ReadOnceInMemory;
      plan.facts = {.decodes_per_block = plan.decodes->per_block, .held = taken, .left = left};
      plan.decodes.reset();
      return plan;
    }
    // Past the budget, a reduction whose result the views move is folded
    // whole once, into the job's kept outputs, instead of part by part.
    plan.folds = folds_moved(composed, region_.span());
  }
  if (plain_now) {
    plan.strategy = Strategy::ReadComposed;
    // The composer keeps it until the job ends, past this scope.
    plan.part = std::shared_ptr<const ArrayStorageAny>(std::shared_ptr<void>(), &composed);
  }
  return plan;
}

RelayoutScope::NodePlan RelayoutScope::plan_layout(const ArrayStorageAny& node,
                                                   std::uint64_t left) const {
  using storage::Strategy;
  NodePlan plan{.facts = {.left = left}};
  const std::optional<storage::SourceCells> cells = node.source_cells();
  if (!cells || cells->extents.size() != shape_.size()) return plan;
  const ChunkedRead read{shape_, cells->extents, chunk_, node.dtype().itemsize(), order_};
  const std::uint64_t share = ctx_.block_cache().call_max_bytes();
  plan.relayout = plan_relayout(read, share, left, cells->slow_across);
  plan.strategy = Strategy::ReadAsItIs;
  switch (plan.relayout.kind) {
    case RelayoutPlan::Kind::Direct:
      // A source read run by run comes back to a cell's blocks once per run.
      if (const std::uint64_t runs = 2 * cell_bytes(read);
          cells->slow_across && runs > share && runs <= left) {
        plan.strategy = Strategy::CacheWidenedForRuns;
        plan.facts.held = runs;
      }
      break;
    case RelayoutPlan::Kind::Grouped:
      plan.strategy = Strategy::CacheWidenedForGroup;
      plan.facts.held = plan.relayout.held;
      break;
    case RelayoutPlan::Kind::Staged:
      // A part of the node, or a stage's own writer, reads it as it is.
      if (!writes_stage_ &&
          std::ranges::equal(region_, storage::full_region(shape_.span()).span())) {
        plan.strategy = Strategy::StagedToFile;
        plan.facts.held = plan.relayout.held;
      }
      break;
  }
  return plan;
}

const ArrayStorageAny* RelayoutScope::staged_for(const ArrayStorageAny& node) {
  using storage::Strategy;
  const storage::ArrayStorage* key = node.node().get();
  if (key == reader_) return nullptr;
  if (const auto found = planned_.find(key); found != planned_.end()) return found->second.get();
  if (node.as_compact() != nullptr || !std::ranges::equal(node.shape(), shape_.span())) {
    return nullptr;
  }
  planned_.emplace(key, nullptr);
  const std::uint64_t left = job_.ledger().left();
  NodePlan plan = plan_node(node, left);
  if (!plan.folds.empty()) {
    folds_whole_.insert(folds_whole_.end(), plan.folds.begin(), plan.folds.end());
    storage::note_plan(ctx_, *key, Strategy::FoldedWhole,
                       {.decodes_per_block = plan.decodes->per_block, .left = left});
  }
  if (plan.decodes) {
    const std::uint64_t before = widened_bytes_;
    keep_for(*plan.decodes, plan.remaps);
    storage::note_plan(ctx_, *key, Strategy::KeptDecoded,
                       {.decodes_per_block = plan.decodes->per_block,
                        .held = widened_bytes_ - before,
                        .left = left});
  }
  // The layout is planned with the cache as the prediction left it.
  if (!plan.strategy) plan = plan_layout(node, left);
  if (!plan.strategy) return nullptr;
  storage::note_plan(ctx_, *key, *plan.strategy, plan.facts);
  switch (*plan.strategy) {
    case Strategy::DecodedInMemory:
    case Strategy::ReadOnceInMemory:
      // A part read into memory for the walk is held from the budget.
      staged_bytes_ += *plan.facts.held;
      job_.ledger().take(storage::Holding::Stages, *plan.facts.held);
      break;
    case Strategy::StagedToFile:
      plan.part = write_stage(node, plan.relayout, job_, ctx_);
      [[fallthrough]];
    case Strategy::CacheWidenedForRuns:
    case Strategy::CacheWidenedForGroup:
      widen_cache(*plan.facts.held);
      break;
    default:  // read as it is, or as composed (the part)
      break;
  }
  planned_[key] = plan.part;
  return plan.part.get();
}

}  // namespace nuv::read
