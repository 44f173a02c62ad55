// Jobs: installing the running one on its context, and the plans of the
// walks the nodes open through it.
#include "nuv/read/job.hpp"

#include <algorithm>
#include <numeric>
#include <optional>
#include <vector>

#include "nuv/read/chain_levels.hpp"
#include "nuv/read/memory_stage.hpp"
#include "nuv/read/relayout_scope.hpp"
#include "nuv/read/remap_scatter.hpp"
#include "nuv/read/source_order.hpp"
#include "nuv/read/stage_file.hpp"
#include "nuv/storage/index_map.hpp"
#include "nuv/util/checked.hpp"
#include "nuv/util/interrupt.hpp"
#include "nuv/util/stack_guard.hpp"

namespace nuv::read {

Job::Job(storage::ReadContext& ctx) : ctx_(ctx), root_(this) {
  if (Job* running = Job::running(ctx)) {
    root_ = running;
    return;
  }
  ctx.set_job(this);
  codec::DecodedBlockCache& cache = ctx.block_cache();
  cache.start_call();
  // The cache keeps its own share; what the job's reads ask beyond it, the
  // ledger grants.
  const std::uint64_t base_max = cache.max_bytes(), base_call = cache.call_max_bytes();
  ledger_.set_cache_hook([&cache, base_max, base_call](std::uint64_t granted) {
    const std::uint64_t call = base_call + granted;
    cache.set_byte_limits(std::max(base_max, call), call);
  });
  recheck_stack_limit();
}

Job::~Job() {
  if (root_ != this) return;
  ledger_.release_cache(ledger_.cache_asked());
  ledger_.set_cache_hook(nullptr);
  ctx_.set_job(nullptr);
}

Job* Job::running(storage::ReadContext& ctx) {
  // Only a Job installs itself on a context.
  return static_cast<Job*>(ctx.job());
}

void Job::set_scope(RelayoutScope* scope) {
  root_->scope_ = scope;
  root_->planning_ = scope != nullptr;
}

const storage::ArrayStorageAny* Job::kept_whole(const storage::ArrayStorageAny& node) const {
  for (const auto& kept_ones : {&root_->levels_, &root_->kept_whole_})
    for (const KeptCopy& kept : *kept_ones)
      if (kept.node == node.node().get()) return kept.copy.get();
  return nullptr;
}

const storage::ArrayStorageAny* Job::staged_for(const storage::ArrayStorageAny& node) {
  // Copies of whole nodes hold the nodes' own values: any read may take them.
  if (const storage::ArrayStorageAny* kept = kept_whole(node)) return kept;
  RelayoutScope* scope = root_->scope_;
  if (scope == nullptr) return nullptr;
  if (const storage::ArrayStorageAny* staged = scope->staged_for(node)) return staged;
  // A reshape read chunk by chunk would read its source once per chunk that
  // cuts across the source's blocks.
  if (node.reshaped_source() == nullptr) return nullptr;
  const storage::ArrayStorage* key = node.node().get();
  if (const auto found = root_->reshapes_.find(key); found != root_->reshapes_.end())
    return found->second.get();
  std::shared_ptr<const storage::ArrayStorageAny> planned = planned_reshape(node);
  if (planned != nullptr) storage::note_plan(ctx_, *key, storage::Strategy::ReshapeInSourceOrder);
  return root_->reshapes_.emplace(key, std::move(planned)).first->second.get();
}

std::optional<double> Job::open_walk(const storage::ChunkWalk& walk) {
  root_->walks_.push_back(std::make_unique<RelayoutScope>(*root_, ctx_, walk));
  return root_->walks_.back()->predicted();
}

void Job::close_walk() noexcept {
  root_->walks_.pop_back();
}

storage::SourceOrderRun Job::plan_in_source_order(
    const storage::ArrayStorageAny& input, std::span<const bool> reduced,
    std::span<const storage::IndexRange> region) const {
  const storage::ArrayStorageAny& rewritten = composed(input);
  std::optional<SourceOrderFold> plan =
      SourceOrderFold::plan(rewritten, reduced, region, rewritten.node() != input.node());
  if (!plan) return nullptr;
  return [plan = std::move(*plan)](storage::ReadContext& ctx, const storage::LineFold& fold) {
    plan.run(ctx, fold);
  };
}

void Job::within(storage::ReadContext& ctx, const Holds& holds, const std::function<void()>& body) {
  // A plan of the folds' own, which stages nothing.
  std::optional<RelayoutScope> own;
  if (holds.one_plan && scope() == nullptr)
    next_walk_writing([&] { own.emplace(*this, ctx, storage::ChunkWalk{}); });
  const storage::BudgetLedger::Hold state(ledger(), storage::Holding::FoldState, holds.state);
  if (RelayoutScope* running = scope()) {
    running->keep_decoded(holds.decoded);
    body();
    return;
  }
  // Nested calls ask for more each, within what the ledger leaves.
  const std::uint64_t asked = std::min(holds.decoded, ledger().cache_room());
  ledger().ask_for_cache(asked);
  const ScopeExit release([this, asked] { ledger().release_cache(asked); });
  body();
}

std::uint64_t Job::block_extent(const storage::ArrayStorageAny& banded, std::size_t top_axis,
                                std::span<const bool> whole) const {
  const storage::ArrayStorageAny& top = composed(banded);
  // Rows of a node at `axis` stand for the positions offset + row * step of
  // a node below; `others` divides the steps of the loops that also move
  // along that axis (0: none), which must keep block edges where they are.
  struct Rows {
    const storage::ArrayStorageAny* node;
    std::size_t axis;
    std::int64_t offset, step, others;
  };
  // A larger tree is not followed.
  constexpr std::size_t kMostBoxes = 64;
  std::uint64_t extent = 1;
  const auto follow = [&](const Rows& rows, std::vector<Rows>& pending) {
    const storage::ArrayStorageAny& node = *rows.node;
    if (rows.axis >= node.ndim()) return false;
    if (node.as_compact() != nullptr) {
      const std::int64_t b = std::max<std::uint32_t>(node.block_shape()[rows.axis], 1);
      if (rows.offset % b != 0 || rows.others % b != 0) return false;
      const auto rows_per_block = static_cast<std::uint64_t>(b / std::gcd(b, rows.step));
      const std::optional<std::uint64_t> both =
          checked_mul(extent / std::gcd(extent, rows_per_block), rows_per_block);
      if (!both || *both > storage::kMostMappedExtent) return false;
      extent = *both;
      return true;
    }
    if (!node.constant_item().empty()) return true;
    if (storage::index_mapped(node) != nullptr) {
      const auto boxes =
          storage::map_to_bottom(node, storage::full_region(node.shape()).span(), kMostBoxes);
      if (!boxes) return false;
      for (const storage::MappedBox& box : *boxes) {
        if (box.node == &node) return false;
        // Loops that stay in place (a broadcast along the rows) read the
        // same source positions for every band, whatever its rows.
        const storage::MappedLoop* row = nullptr;
        for (const storage::MappedLoop& loop : box.loops) {
          if (loop.top_axis != rows.axis || loop.extent <= 1 || loop.axis < 0) continue;
          if (row != nullptr) return false;
          row = &loop;
        }
        if (row == nullptr) continue;
        if (row->top_step != 1 || row->step <= 0) return false;
        const auto a = static_cast<std::size_t>(row->axis);
        const std::int64_t from_start =
            rows.offset - static_cast<std::int64_t>(box.top_start[rows.axis]);
        Rows below{box.node, a, 0, 0, 0};
        if (__builtin_mul_overflow(rows.others, row->step, &below.others) ||
            __builtin_mul_overflow(rows.step, row->step, &below.step) ||
            __builtin_mul_overflow(from_start, row->step, &below.offset) ||
            __builtin_add_overflow(below.offset, box.start[a], &below.offset)) {
          return false;
        }
        for (const storage::MappedLoop& loop : box.loops) {
          if (&loop == row || loop.axis != row->axis || loop.extent <= 1) continue;
          // Held whole by every band, it fills the gap from one row to the next.
          const bool fills = &node == &top && loop.top_axis < whole.size() &&
                             whole[loop.top_axis] && loop.step > 0 &&
                             static_cast<std::int64_t>(loop.extent) * loop.step == row->step;
          if (!fills) below.others = std::gcd(below.others, loop.step);
        }
        pending.push_back(below);
      }
      return true;
    }
    // A reduction's result, a NumPy array: decoded by plans of their own, if at all.
    if (node.elementwise()) {
      for (const storage::ArrayStorageAny* operand : node.operands())
        pending.push_back({operand, rows.axis, rows.offset, rows.step, rows.others});
    }
    return true;
  };
  if (!storage::walk_down<Rows>({{&top, top_axis, 0, 1, 0}}, storage::kMostFollowedNodes, follow))
    return 0;
  return extent;
}

namespace {

// Levels of a chain below which reading it again costs little beside a copy.
constexpr int kLongChain = 8;
// Tops kept at once: the level above the newest reads only that one.
constexpr std::size_t kMostKeptWhole = 2;

}  // namespace

const storage::ArrayStorageAny* Job::keep_chain_top(const storage::ArrayStorageAny& read,
                                                    std::span<const storage::IndexRange> region,
                                                    storage::ReadContext& ctx) {
  // The tree as the job reads it: its levels are the ones read again.
  const storage::ArrayStorageAny& top = composed(read);
  const storage::ArrayStorageAny* viewed = &top;
  // Below flips and rolls of the whole at the top, the chain they show is
  // kept: they read its copy in memory, where a copy of theirs read the chain
  // through them once more. So below transposes where the composition
  // rebuilt the top: the next level's composition moves them again, past a
  // copy of theirs. A transpose at the top of a tree the composition left as
  // it stands (`(x - mean).T`) is kept itself, and read in its own order. The
  // composition stacks up to one more view than it moves through (a flip at
  // every level).
  const bool rebuilt = top.node() != read.node();
  for (std::size_t views = 0;
       views <= kMostMappedViews && viewed->chain_operand() == nullptr &&
       storage::index_mapped(*viewed) != nullptr && (rebuilt || !transposes_rows(*viewed));
       ++views) {
    const storage::ArrayStorageAny* below = level_below(*viewed);
    if (below == nullptr || try_product(below->shape()) != try_product(viewed->shape())) break;
    viewed = below;
  }
  const storage::ArrayStorageAny& input = *viewed;
  auto& kept = root_->kept_whole_;
  const auto is_kept = [&](const storage::ArrayStorageAny& node) {
    return std::ranges::any_of(kept,
                               [&](const KeptCopy& k) { return k.node == node.node().get(); });
  };
  // A chain, or a transpose of one the views stop above.
  if (is_kept(input)) return &top;
  if (input.chain_operand() == nullptr && !transposes_rows(input)) return nullptr;
  // Long: kLongChain levels, or down to a top kept already (itself long).
  // The walk is as read_chain's, bounded so that a deep chain costs nothing.
  const storage::ArrayStorageAny* level = &input;
  bool kept_below = false;
  for (int depth = 1; depth < kLongChain && !kept_below; ++depth) {
    const storage::ArrayStorageAny* below = carried_below(*level);
    while (below != nullptr && below->chain_operand() == nullptr && !is_kept(*below))
      below = level_below(*below);
    if (below == nullptr) return nullptr;
    kept_below = is_kept(*below);
    level = below;
  }
  // A part is not copied, but read down to the copy below where there is one
  // (a reduction asked first for the columns a roll wraps).
  if (!std::ranges::equal(region, storage::full_region(read.shape()).span()))
    return kept_below ? &top : nullptr;
  const storage::RegionVec whole = storage::full_region(input.shape());
  // A quarter of the budget at most: the chain's reads hold the rest.
  const std::uint64_t left = std::min(memory_budget() / 4, ledger().left());
  std::uint64_t taken = 0;
  std::shared_ptr<const storage::ArrayStorageAny> copy =
      read_once_in_memory(input, input, whole.span(), left, taken, ctx, take_spare());
  if (copy == nullptr) return nullptr;
  storage::note_plan(ctx, *input.node(), storage::Strategy::ChainTopKept,
                     {.held = taken, .left = left});
  keep_copy(kept, {input.node().get(), std::move(copy), taken});
  return &top;
}

void Job::keep_copy(std::vector<KeptCopy>& copies, KeptCopy copy) {
  if (copies.size() == kMostKeptWhole) {
    ledger().give_back(storage::Holding::KeptWhole, copies.front().bytes);
    ledger().give_back(storage::Holding::KeptWhole, root_->spare_.capacity());
    root_->spare_ = memory_of(std::move(copies.front().copy));
    ledger().take(storage::Holding::KeptWhole, root_->spare_.capacity());
    copies.erase(copies.begin());
  }
  ledger().take(storage::Holding::KeptWhole, copy.bytes);
  copies.push_back(std::move(copy));
}

AlignedBytes Job::take_spare() {
  ledger().give_back(storage::Holding::KeptWhole, root_->spare_.capacity());
  return std::move(root_->spare_);
}

std::uint64_t Job::parts_asked_of(const storage::ArrayStorage& node) const {
  const RelayoutScope* scope = root_->scope_;
  if (scope == nullptr || scope->reader() == &node) return 0;
  // Asked in parts more often than any count: the whole is folded once.
  if (scope->folds_whole(node)) return UINT64_MAX;
  return scope->parts();
}

namespace {

// Levels of a chain, and reshapes and views that cut a box in pieces among
// them, from which nested walks are read from the bottom instead. Levels
// that go to temporary files too: a write and a read of each level cost far
// less than the nested walks, which for large levels compound within two
// turns of reshape and roll (10 levels of 32 MiB: 22 s against 0.5 s).
constexpr std::size_t kDeepLevels = 8;
constexpr std::size_t kNestingViews = 2;
// A part's nested walks cost about its share of the walks of whole levels at
// every level (an eighth of the rows of 100 levels: 13 times the copies of
// all levels; a 128th: about as much). A part is read from the copies where
// its share times the levels reaches one, and never below this share, whose
// walks are short.
constexpr std::uint64_t kSmallestShare = 64;
// What a level read from the top nests of its bytes while the levels below
// it are read, at most about: a quarter.
constexpr std::uint64_t kNestedShare = 4;

// Whether the view `node` shows the level below it as several boxes (a roll
// that wraps): each piece then walks the levels below on its own.
bool cuts_in_pieces(const storage::ArrayStorageAny& node) {
  const storage::IndexMapped* view = storage::index_mapped(node);
  if (view == nullptr) return false;
  const storage::RegionVec whole = storage::full_region(node.shape());
  const std::optional<storage::MappedBox> box = storage::box_of(node, whole.span());
  std::vector<storage::MappedBox> pieces;
  return box && view->map_down(*box, pieces) && pieces.size() > 1;
}

struct LevelsToCopy {
  std::vector<const storage::ArrayStorageAny*> levels;
  bool read_twice = false;  // the levels read twice alone, the top and bottom
};

// The levels to copy down from `top` (as level_below or, `carried`,
// carried_below follow them), top first; none where one holds no items, or
// where they are too few or nest no views that call for copies: reshapes
// and wrapping rolls down first operands, or transposes there beside
// reductions of the levels (each transposed level decoded whole, and each
// fold's copy, held while the levels below are read), or any levels down a
// later one (beside such reductions too: each fold read the levels below
// it again), or two levels a read from the top computes twice
// (read_twice_below).
LevelsToCopy levels_to_copy(const storage::ArrayStorageAny& top, bool carried,
                            std::uint64_t carried_share) {
  LevelsToCopy out;
  std::vector<const storage::ArrayStorageAny*>& levels = out.levels;
  std::size_t reshapes = 0, cutting = 0, transposed = 0, later = 0, steps = 0, folding = 0;
  std::vector<const storage::ArrayStorage*> doubly_read;
  std::uint64_t largest = 0;
  const auto below = carried ? carried_below : level_below;
  for (const storage::ArrayStorageAny* at = &top; at != nullptr;) {
    const std::optional<std::uint64_t> bytes =
        checked_mul(try_product(at->shape()).value_or(0), at->dtype().itemsize());
    if (!bytes || *bytes == 0) return {};
    levels.push_back(at);
    largest = std::max(largest, *bytes);
    reshapes += at->reshaped_source() != nullptr;
    cutting += at->reshaped_source() == nullptr && cuts_in_pieces(*at);
    transposed += transposes_rows(*at);
    steps += at->chain_operand() != nullptr;
    if (const storage::ArrayStorage* twice = carried ? read_twice_below(*at) : nullptr;
        twice != nullptr && std::ranges::find(doubly_read, twice) == doubly_read.end()) {
      doubly_read.push_back(twice);
    }
    const storage::ArrayStorageAny* next = below(*at);
    later += next != level_below(*at);
    folding += next != nullptr && at->chain_operand() != nullptr && folds_beside(*at, *next);
    at = next;
  }
  // The chain's loop follows first operands only: read from the top, each
  // level carried through a later operand nests the read of the one below,
  // its chunk and stack held, about a quarter of a level for each
  // element-wise step (0.12-0.27 of 18 and 1.1 MiB float64 levels), and a
  // transpose between them a copy. Transposed levels are copied always,
  // others where what they would nest passes a copy's share and each copy
  // fits it in memory.
  const bool nested_past_share = saturating_mul(steps, largest / kNestedShare) > carried_share;
  const bool nested = carried ? later >= kNestingViews &&
                                    (transposed >= kNestingViews || folding >= kNestingViews ||
                                     (nested_past_share && largest <= carried_share))
                              : (reshapes >= kNestingViews && cutting >= kNestingViews) ||
                                    (transposed >= kNestingViews && folding >= kNestingViews);
  // Each level read twice at least doubles what lies below it: two call
  // for copies however few the levels. They are copied alone, before any
  // other levels: each reads the copy of the one below along both paths,
  // the steps between read in turn (copied too, the steps would push the
  // copy of the level read twice out of the newest two).
  out.read_twice = carried && doubly_read.size() >= kNestingViews;
  if (out.read_twice) {
    const std::size_t last = levels.size() - 1;
    std::erase_if(levels, [&, i = std::size_t{0}](const storage::ArrayStorageAny* level) mutable {
      const std::size_t at = i++;
      return at != 0 && at != last &&
             std::ranges::find(doubly_read, level->node().get()) == doubly_read.end();
    });
  } else if (!nested || levels.size() < kDeepLevels) {
    levels.clear();
  }
  return out;
}

}  // namespace

const storage::ArrayStorageAny* Job::read_from_bottom(const storage::ArrayStorageAny& node,
                                                      std::uint64_t items,
                                                      storage::ReadContext& ctx) {
  // Asked once per job: the first ask is the outermost read, and the walk
  // down a chain of thousands of levels is not repeated by the reads within.
  Job& job = *root_;
  const std::optional<std::uint64_t> all = try_product(node.shape());
  if (job.levels_tried_ || !all || items == 0) return nullptr;
  // Levels read twice cost a part of any size a read of the levels below per
  // path, at each: they are copied for the smallest part. Each node is looked
  // at once, however many small parts of it are asked (a fold's chunks).
  const bool small = items < *all / kSmallestShare;
  if (small) {
    if (std::ranges::find(job.small_parts_, node.node().get()) != job.small_parts_.end())
      return nullptr;
    job.small_parts_.push_back(node.node().get());
    // Looked for in the tree as it stands: composing it for every small part
    // would keep what the composer plans for each.
    if (!reads_twice_near(node)) return nullptr;
  }
  job.levels_tried_ = true;
  // A copy's share of the budget. Levels carried through a later operand
  // hold two copies and the blocks their other operands read: a quarter each.
  const std::uint64_t carried_share = std::min(memory_budget() / 4, ledger().left());
  // Levels down first operands that call for copies as the tree stands are
  // copied as they stand: each is read over the copy of the one below, so
  // the composition gains them nothing, and composing a deep chain of views
  // costs more than copying it (each lift maps the views below it).
  const bool twice = small || reads_twice_near(node);
  LevelsToCopy as_it_stands = twice ? LevelsToCopy{} : levels_to_copy(node, false, carried_share);
  const storage::ArrayStorageAny& top = as_it_stands.levels.empty() ? composed(node) : node;
  // Levels read twice take precedence: copying every level instead pushes
  // the copy of one read twice out of the newest two before it is read.
  const LevelsToCopy through_any =
      as_it_stands.levels.empty() ? levels_to_copy(top, true, carried_share) : LevelsToCopy{};
  const LevelsToCopy through_first = through_any.read_twice || !as_it_stands.levels.empty()
                                         ? std::move(as_it_stands)
                                         : levels_to_copy(top, false, carried_share);
  const bool carried = through_first.levels.empty();
  const LevelsToCopy& found = carried ? through_any : through_first;
  const std::vector<const storage::ArrayStorageAny*>& levels = found.levels;
  if (levels.empty()) return nullptr;
  const std::uint64_t share =
      carried ? carried_share : std::min(memory_budget() / 8, ledger().left());
  // Too small a part for so few levels (fewer than kSmallestShare: the walk
  // down was short); a larger read within the job may ask again.
  if (!found.read_twice && (small || items < ceil_div(*all, levels.size()))) {
    job.levels_tried_ = false;
    return nullptr;
  }
  // The bottom (a leaf, or a node of several sources) is read as it is; the
  // last copy is of `top`.
  const auto copying = storage::install(job.copying_levels_, true);
  const auto copy_levels = [&] {
    for (std::size_t i = levels.size() - 1; i-- > 0;) {
      check_interrupt();
      const storage::ArrayStorageAny& level = *levels[i];
      const storage::RegionVec whole = storage::full_region(level.shape());
      // Read over a leaf for the copy below, so that its plans end there.
      const std::shared_ptr<const storage::ArrayStorageAny> over =
          i + 2 < levels.size() ? over_level_copied(level, *levels[i + 1]) : nullptr;
      const storage::ArrayStorageAny& read = over != nullptr ? *over : level;
      std::uint64_t taken = 0;
      std::shared_ptr<const storage::ArrayStorageAny> copy =
          read_once_in_memory(level, read, whole.span(), share, taken, ctx, job.take_spare());
      if (copy == nullptr) {
        copy = stage_whole(read, job, ctx);
        taken = 0;
      }
      job.keep_copy(job.levels_, {level.node().get(), std::move(copy), taken});
    }
  };
  if (carried) {
    // Levels carried through a later operand, or read twice, read their other
    // operands (the y of y + x.T) at every level: those blocks stay decoded
    // from one level to the next, as far as the budget leaves room.
    const storage::RegionVec top_whole = storage::full_region(top.shape());
    job.within(ctx, {.decoded = decoded_bytes_under(top, top_whole.span()).value_or(0)}, [&] {
      const auto keep = storage::install(ctx.keeps_whole_blocks, true);
      copy_levels();
    });
  } else {
    copy_levels();
  }
  return job.levels_.back().copy.get();
}

}  // namespace nuv::read

std::optional<std::uint64_t> nuv::storage::ReadJob::decoded_bytes_under(const ArrayStorageAny& node,
                                                                        Region region) const {
  return read::decoded_bytes_under(node, region);
}

nuv::storage::ArrayStorageAny nuv::storage::ReadJob::stage_blocks(const ArrayStorageAny& source,
                                                                  const CompactionPlan& plan,
                                                                  ReadContext& ctx) {
  return read::stage_blocks(source, plan, ctx);
}
