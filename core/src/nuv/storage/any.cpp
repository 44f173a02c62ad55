// The type-erased node: asks its node once for shape, dtype and spec.
#include "nuv/storage/any.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <utility>
#include <vector>

#include "nuv/shape/nd_copy.hpp"
#include "nuv/storage/index_map.hpp"
#include "nuv/storage/plain.hpp"
#include "nuv/storage/read_data.hpp"
#include "nuv/util/interrupt.hpp"
#include "nuv/util/scope_exit.hpp"

namespace nuv::storage {

namespace {

// A stack whose first few items sit in the frame, so that a small one
// allocates nothing.
template <class T, std::size_t N>
class FrameStack {
 public:
  void push(T item) {
    if (in_frame_ < N) {
      frame_[in_frame_++] = std::move(item);
    } else {
      spilled_.push_back(std::move(item));
    }
  }
  std::size_t size() const { return in_frame_ + spilled_.size(); }
  const T& operator[](std::size_t i) const { return i < N ? frame_[i] : spilled_[i - N]; }
  // Takes the last item off; the stack must hold one.
  T pop() noexcept {
    if (spilled_.empty()) return std::move(frame_[--in_frame_]);
    T last = std::move(spilled_.back());
    spilled_.pop_back();
    return last;
  }

 private:
  std::array<T, N> frame_{};
  std::size_t in_frame_ = 0;
  std::vector<T> spilled_;
};

// The nodes waiting to be released by the outermost release under way on this
// thread. Releasing a node releases the wrappers it holds, and each hands its
// own node here instead of releasing it in a nested frame.
using PendingReleases = FrameStack<std::shared_ptr<const ArrayStorage>, 16>;

// The list of the outermost release under way on this thread; null when none is.
thread_local PendingReleases* pending_releases = nullptr;

}  // namespace

void ArrayStorageAny::release_last(std::shared_ptr<const ArrayStorage> node) noexcept {
  // One look-up of the thread's slot: in a loaded module each costs a call.
  PendingReleases*& slot = pending_releases;
  if (slot != nullptr) {
    try {
      slot->push(std::move(node));
    } catch (...) {
      // Out of memory for the list: one nested level is better than a leak.
      node.reset();
    }
    return;
  }
  PendingReleases pending;
  slot = &pending;
  node.reset();
  // Until nothing is left, including what the releases push.
  while (pending.size() > 0)
    pending.pop();
  slot = nullptr;
}

ArrayStorageAny::ArrayStorageAny(std::shared_ptr<const ArrayStorage> node)
    : dtype_(Dtype::scalar(DtypeScalarKind::U8)), node_(std::move(node)) {
  // Asks the node once for each of shape, dtype and spec, in that order.
  shape_ = make_dim(node_->shape());
  dtype_ = node_->dtype();
  const ArraySpec spec = node_->spec();
  layout_ = *spec.layout;
  codec_spec_ = spec.codec_spec;
}

namespace {

// The widest item of an element-wise node (a complex of two doubles).
constexpr std::uint64_t kMostItemBytes = 16;

// A level of one chain read: an element-wise node, or a view between two
// such nodes; `region` indexes ChainLevels::boxes (0: the read's own).
struct ChainLevel {
  const ArrayStorageAny* node;
  std::uint32_t region;
  bool view;
};

// The levels of one chain read, top first, and the boxes the views among
// them read below; the first few levels sit in the frame, so that a shallow
// tree reads without an allocation.
class ChainLevels : public FrameStack<ChainLevel, 16> {
 public:
  explicit ChainLevels(Region region) : top_(region) {}
  // The boxes a view reads of the level below it; returns their index.
  std::uint32_t add_boxes(std::vector<RegionVec> boxes) {
    boxes_.push_back(std::move(boxes));
    return static_cast<std::uint32_t>(boxes_.size());
  }
  std::span<const RegionVec> boxes(std::uint32_t i) const {
    return i == 0 ? std::span<const RegionVec>(&top_, 1)
                  : std::span<const RegionVec>(boxes_[i - 1]);
  }

 private:
  RegionVec top_;
  std::vector<std::vector<RegionVec>> boxes_;
};

// Nodes followed to answer what a node reads within a few element-wise steps
// of it: asked at every level of a chain, a walk to its bottom would cost the
// chain's length squared.
constexpr std::size_t kMostNearNodes = 32;

// How many of the levels under the chain level `level` (`below`, their
// nodes, nearest first) it reads through an operand other than the one it
// continues through, within a few element-wise steps (`x + x`,
// `x * 0.5 + x`): the depth of the deepest, 0 for none. Handed to one read
// only, the values would leave the others to walk every level below again,
// twice the work at every such level.
std::size_t reads_again(const ArrayStorageAny& level, std::span<const ArrayStorage* const> below) {
  const ArrayStorageAny* chained = level.chain_operand();
  if (chained == nullptr) return 0;
  std::vector<const ArrayStorageAny*> others;
  for (const ArrayStorageAny* op : level.operands())
    if (op != chained) others.push_back(op);
  std::size_t depth = 0;
  walk_down(std::move(others), kMostNearNodes, [&](const ArrayStorageAny* next, auto& pending) {
    if (next->node() == chained->node()) depth = std::max<std::size_t>(depth, 1);
    for (std::size_t d = 0; d < below.size(); ++d)
      if (next->node().get() == below[d]) depth = std::max(depth, d + 1);
    if (next->elementwise()) std::ranges::copy(next->operands(), std::back_inserter(pending));
    return true;
  });
  return depth;
}

// For a view that reads `regions` of itself out of a chain level below it:
// that level and the boxes of it to compute first. Those are the pieces the
// view reads, joined where they meet, where the pieces show each position
// once and join into a few boxes; else one box around them all, holding no
// more positions than the regions or, where the pieces do not tile a box,
// no more than `most_items`.
struct BoxesBelow {
  const ArrayStorageAny* source;
  std::vector<RegionVec> boxes;
};
// Each wrap of a roll cuts a piece off the level below, and the cut moves
// with every roll after it: joined again, the pieces of a chain of rolls
// along two axes stay at four boxes.
constexpr std::size_t kMostBoxes = 8;
// Joining compares every pair: a view that cuts more pieces than this reads
// one box around them.
constexpr std::size_t kMostPieces = 16;
constexpr std::uint64_t kBoxGrowth = 4;
constexpr std::uint64_t kSmallBoxBytes = std::uint64_t{1} << 20;

// Joins boxes that agree on every axis but one and meet along it, until no
// two do.
void join_adjacent(std::vector<RegionVec>& boxes) {
  for (bool joined = true; joined;) {
    joined = false;
    for (std::size_t i = 0; i < boxes.size() && !joined; ++i) {
      for (std::size_t j = 0; j < boxes.size() && !joined; ++j) {
        if (i == j) continue;
        std::size_t differ = 0, count = 0;
        for (std::size_t k = 0; k < boxes[i].size(); ++k) {
          if (boxes[i][k].start != boxes[j][k].start || boxes[i][k].end != boxes[j][k].end) {
            differ = k;
            ++count;
          }
        }
        if (count == 1 && boxes[i][differ].end == boxes[j][differ].start) {
          boxes[i][differ].end = boxes[j][differ].end;
          boxes.erase(boxes.begin() + static_cast<std::ptrdiff_t>(j));
          joined = true;
        }
      }
    }
  }
}

// Views stacked between two chain levels (a roll over a flip) that the
// chain goes on through; a deeper stack ends it.
constexpr std::size_t kMostStackedViews = 4;

// `view`'s map_down of `box`, and on through the views stacked below it down
// to nodes that are no views or chain levels; false where a view cannot pass
// it down or the stack is deeper than kMostStackedViews.
bool map_down_stack(const IndexMapped& view, const MappedBox& box, std::vector<MappedBox>& out) {
  std::vector<MappedBox> pending;
  if (!map_down_once(view, box, pending)) return false;
  for (std::size_t depth = 1; !pending.empty();) {
    std::vector<MappedBox> next;
    for (MappedBox& nest : pending) {
      // A chain level (element-wise) or a leaf ends the stack.
      const IndexMapped* below = index_mapped(*nest.node);
      if (below == nullptr) {
        out.push_back(std::move(nest));
      } else if (depth == kMostStackedViews || !map_down_once(*below, nest, next)) {
        return false;
      }
    }
    pending = std::move(next);
    ++depth;
  }
  return true;
}

std::optional<BoxesBelow> box_below(const ArrayStorageAny& view, std::span<const RegionVec> regions,
                                    std::uint64_t most_items) {
  const IndexMapped* mapped = index_mapped(view);
  if (mapped == nullptr) return std::nullopt;
  const ArrayStorageAny* source = nullptr;
  std::vector<RegionVec> pieces;
  std::uint64_t want = 0, got = 0;
  RegionVec around;  // every piece's positions
  std::vector<MappedBox> down;
  for (const RegionVec& region : regions) {
    want += region_nitems(region.span());
    const std::optional<MappedBox> top = box_of(view, region.span());
    down.clear();
    if (!top || !map_down_stack(*mapped, *top, down) || down.empty()) return std::nullopt;
    for (const MappedBox& nest : down) {
      if (source == nullptr) {
        source = nest.node;
        if (source->chain_operand() == nullptr) return std::nullopt;
        around = bounds_of(nest);
      }
      if (nest.node->node().get() != source->node().get()) return std::nullopt;
      RegionVec piece = bounds_of(nest);
      std::uint64_t items = 1;
      for (std::size_t k = 0; k < source->ndim(); ++k) {
        around[k] = {std::min(around[k].start, piece[k].start),
                     std::max(around[k].end, piece[k].end)};
        items *= piece[k].len();  // within the source's mappable extent
      }
      got += items;
      if (pieces.size() <= kMostPieces) pieces.push_back(std::move(piece));
    }
  }
  if (got == want && pieces.size() <= kMostPieces) {
    join_adjacent(pieces);
    if (pieces.size() <= kMostBoxes) return BoxesBelow{source, std::move(pieces)};
  }
  const std::uint64_t items = region_nitems(around.span());  // within the mappable extent
  if (items != want && items > most_items) return std::nullopt;
  return BoxesBelow{source, {std::move(around)}};
}

// Copies `region` out of `values`, row-major over the box [start, end), into
// `out` (row-major where `out_strides` is empty); false where the region is
// not inside the box.
bool copy_out_of_box(Region region, std::span<const std::uint64_t> start,
                     std::span<const std::uint64_t> end, const std::byte* values,
                     std::uint64_t itemsize, std::byte* out,
                     std::span<const std::uint64_t> out_strides) {
  if (region.size() != start.size()) return false;
  DimDyn box_extents;
  for (std::size_t k = 0; k < region.size(); ++k) {
    if (region[k].start < start[k] || region[k].end > end[k] || region[k].start > region[k].end)
      return false;
    box_extents.push_back(end[k] - start[k]);
  }
  if (region_nitems(region) == 0) return true;
  const DimDyn box_strides = contiguous_strides(box_extents.span(), itemsize);
  std::uint64_t offset = 0;
  for (std::size_t k = 0; k < region.size(); ++k)
    offset += (region[k].start - start[k]) * box_strides[k];
  const DimDyn extents = region_extents(region);
  const DimDyn contiguous = contiguous_strides(extents.span(), itemsize);
  nd_copy(values + offset, out, extents.span(), box_strides.span(),
          out_strides.empty() ? contiguous.span() : out_strides, itemsize);
  return true;
}

}  // namespace

bool ArrayStorageAny::read_handed(Region region, std::byte* out,
                                  std::span<const std::uint64_t> out_strides,
                                  ReadContext& ctx) const {
  const auto copy_out = [&](const DimDyn& start, const DimDyn& end, const std::byte* values) {
    return copy_out_of_box(region, start.span(), end.span(), values, dtype_.itemsize(), out,
                           out_strides);
  };
  if (ctx.handed_boxes.operand == node_.get()) {
    for (ReadContext::HandedBox& handed : ctx.handed_boxes.boxes)
      if (copy_out(handed.start, handed.end, handed.values.data())) return true;
  }
  const std::byte* values = ctx.shared_values(node_.get());
  return values != nullptr && copy_out(ctx.shared_box->start, ctx.shared_box->end, values);
}

namespace {
// Boxes a chain read keeps of repeated leaf reads, and their bytes in all.
constexpr std::size_t kMostRepeatedReads = 16;
constexpr std::uint64_t kMostRepeatedBytes = std::uint64_t{16} << 20;
}  // namespace

bool ArrayStorageAny::read_repeated(Region region, std::span<std::byte> out,
                                    ReadContext& ctx) const {
  if (node_->as_compact() == nullptr) return false;
  std::vector<ReadContext::RepeatedRead>& reads = *ctx.repeated_reads;
  const DimDyn start = region_starts(region), end = region_ends(region);
  const auto found = std::ranges::find_if(reads, [&](const ReadContext::RepeatedRead& r) {
    return r.node == node_.get() && r.start == start && r.end == end;
  });
  if (found == reads.end()) {
    if (reads.size() < kMostRepeatedReads) reads.push_back({node_.get(), start, end, std::nullopt});
    return false;
  }
  if (!found->values) {
    std::uint64_t held = 0;
    for (const auto& r : reads)
      held += r.values ? r.values->size() : 0;
    if (held + out.size() > kMostRepeatedBytes) return false;
    codec::TmpBuf values = ctx.pool().get(out.size(), dtype_.alignment());
    node_->read_data(region, values.span(), ctx);
    found->values.emplace(std::move(values));
  }
  std::memcpy(out.data(), found->values->data(), out.size());
  return true;
}

namespace {

// An element-wise tree of this many nodes at most is computed a piece at a
// time through all its steps; a longer chain is read level by level.
constexpr std::size_t kMostStreamedNodes = 8;

// A region whose values could pass 64 bits of bytes at some level, or an
// empty one, is read (or refused) as the plain walk reads it.
bool reads_plainly(Region region) {
  const std::optional<std::uint64_t> items = region_bytes(region, 1);
  return !items || *items == 0 || !region_bytes(region, kMostItemBytes);
}

bool streams_region(const ArrayStorageAny& node, Region region) {
  return !reads_plainly(region) &&
         region_nitems(region) * node.dtype().itemsize() >= kLeastStreamedBytes;
}

// Whether `node` (no element-wise one) reaches a chain level through views:
// a chain read would take it as a level below a view.
bool views_over_chain(const ArrayStorageAny& node) {
  bool found = false;
  const bool all = walk_down<const ArrayStorageAny*>(
      {&node}, kMostNearNodes, [&](const ArrayStorageAny* next, auto& pending) {
        if (next == nullptr) return true;
        found = next->chain_operand() != nullptr;
        std::ranges::copy(next->operands(), std::back_inserter(pending));
        return !found;
      });
  return found || !all;
}

// Whether the element-wise tree under `top` is streamed whole: a few nodes,
// each computing in pieces and repeating along no axis, every operand read by
// one of them alone (`x + x` shares its values in a chain read instead), and
// no view between two levels that a chain read would follow. Its items are
// then computed a piece at a time through every step, each operand read for
// the whole region first, and its plan notes are those of a chain read.
bool streams_whole(const ArrayStorageAny& top) {
  std::vector<const ArrayStorage*> read;
  return walk_down<const ArrayStorageAny*>(
      {&top}, kMostStreamedNodes, [&](const ArrayStorageAny* next, auto& pending) {
        if (!next->computes_in_pieces() ||
            std::ranges::any_of(next->repeated_axes(), std::identity{}))
          return false;
        const ArrayStorageAny* chained = next->chain_operand();
        if (chained != nullptr && !chained->elementwise() && views_over_chain(*chained))
          return false;
        for (const ArrayStorageAny* op : next->operands()) {
          if (op == nullptr) return false;
          if (op->constant_item().empty()) {
            if (std::ranges::find(read, op->node().get()) != read.end()) return false;
            read.push_back(op->node().get());
          }
          if (op->elementwise()) pending.push_back(op);
        }
        return true;
      });
}

}  // namespace

std::unique_ptr<ItemStream> ArrayStorageAny::open_stream(Region region, ReadContext& ctx) const {
  if (!node_->computes_in_pieces() || !streams_region(*this, region)) return nullptr;
  // Values read_data would take from elsewhere.
  if (ctx.handed_boxes.operand == node_.get() || ctx.shared_values(node_.get()) != nullptr ||
      ctx.staged_for(*this) != nullptr) {
    return nullptr;
  }
  const ArrayStorage* parent = ctx.streaming;
  const bool nested =
      parent != nullptr && std::ranges::any_of(parent->operands(), [&](const ArrayStorageAny* op) {
        return op != nullptr && op->node_ == node_;
      });
  if (!nested && !streams_whole(*this)) return nullptr;
  // A chain read notes the chain's top alone.
  const ArrayStorageAny* continued = nested ? parent->chain_operand() : nullptr;
  if (node_->chain_operand() != nullptr && (continued == nullptr || continued->node_ != node_))
    note_plan(ctx, *node_, Strategy::ChainLoop);
  const auto restore = install(ctx.streaming, node_.get());
  return node_->stream_items(region, ctx);
}

void ArrayStorageAny::read_chain(Region region, std::span<std::byte> out, ReadContext& ctx) const {
  if (reads_plainly(region)) {
    node_->read_data(region, out, ctx);
    return;
  }
  note_plan(ctx, *node_, Strategy::ChainLoop);
  if (streams_region(*this, region) && streams_whole(*this)) {
    const auto restore = install(ctx.streaming, node_.get());
    node_->read_data(region, out, ctx);
    return;
  }
  // A box larger than the region, read once, costs its size; walking the
  // pieces instead costs a walk of the levels below per piece, and the pieces
  // multiply from level to level. A box that is small, and a few times the
  // region at most, is cheaper read whole.
  const std::uint64_t most_box_items =
      std::min(region_nitems(region) * kBoxGrowth,
               kSmallBoxBytes / std::max<std::uint64_t>(dtype().itemsize(), 1));
  ChainLevels levels(region);
  std::uint32_t at = 0;
  for (const ArrayStorageAny* level = this;;) {
    levels.push({level, at, false});
    // The next level lies below views that pass reads on unchanged, or
    // below one view that reads a few boxes of it. A node a planned read reads
    // through a stage ends the chain, as does any node that is no chain
    // level: the last level's operand is read as it is.
    const ArrayStorageAny* below = level->node_->chain_operand();
    bool next = false;
    while (below != nullptr) {
      // Values a level above shares (ReadContext::shared_box) end the chain too.
      if (ctx.staged_for(*below) != nullptr || ctx.shared_values(below->node_.get()) != nullptr)
        break;
      next = below->node_->chain_operand() != nullptr;
      if (next) break;
      if (const ArrayStorageAny* through = below->node_->passes_reads_to()) {
        below = through;
        continue;
      }
      if (std::optional<BoxesBelow> found = box_below(*below, levels.boxes(at), most_box_items);
          found && ctx.staged_for(*found->source) == nullptr) {
        levels.push({below, at, true});
        at = levels.add_boxes(std::move(found->boxes));
        below = found->source;
        next = true;
      }
      break;
    }
    if (!next) break;
    level = below;
  }
  if (levels.size() == 1) {
    node_->read_data(region, out, ctx);
    return;
  }
  // A bad region is refused as the level that reads first would refuse it.
  check_region(region, shape());
  std::vector<ReadContext::RepeatedRead> repeated;
  const auto keep_repeated = install(ctx.repeated_reads, &repeated);
  const auto buffer_for = [&](const ArrayStorageAny& node, Region box) {
    const Dtype& dtype = node.dtype();
    return ctx.pool().get(region_nitems(box) * dtype.itemsize(), dtype.alignment());
  };
  // Values handed to the next level are dropped with the read, however it
  // ends. Boxes a chain read around this one handed (a view above, whose
  // source is read through a stage that is a chain of its own) are set aside
  // meanwhile: this read's boxes, of other nodes over the same positions,
  // would be taken for them, and dropping its own would drop them.
  const auto set_aside = install(ctx.handed_boxes, {});
  const ScopeExit drop_handed([&ctx] { ctx.drop_handed(); });
  // Levels that read the levels under them, where all read the same boxes,
  // through more than one operand share those values rather than hand them
  // to one read: `reach[i]` levels under level i (0: it hands them on), and
  // the levels between share too, so that the values stay whole for it.
  constexpr std::size_t kMost = ReadContext::kMostSharedLevels;
  std::vector<std::uint8_t> reach(levels.size(), 0), share(levels.size() + kMost, 0);
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (levels[i].view) continue;
    std::array<const ArrayStorage*, kMost> under{};
    for (std::size_t d = 0; d < kMost && i + d + 1 < levels.size() && !levels[i + d + 1].view; ++d)
      under[d] = levels[i + d + 1].node->node_.get();
    const std::size_t depth = reads_again(*levels[i].node, under);
    reach[i] = static_cast<std::uint8_t>(depth);
    for (std::size_t d = 0; d < depth; ++d)
      share[i + d] = 1;
  }
  // The deepest level any of levels 0 to i reaches down to.
  std::vector<std::size_t> deepest(levels.size(), 0);
  for (std::size_t i = 0; i < levels.size(); ++i)
    deepest[i] = std::max(i > 0 ? deepest[i - 1] : 0, reach[i] > 0 ? i + reach[i] : 0);
  // The values of the levels under the one read next, nearest first, one
  // buffer per box: as many as a level that shares reaches down to.
  std::deque<std::vector<codec::TmpBuf>> kept(1);
  {
    const ChainLevel& last = levels[levels.size() - 1];
    const ArrayStorageAny& bottom = *last.node->node_->chain_operand();
    for (const RegionVec& box : levels.boxes(last.region)) {
      codec::TmpBuf values = buffer_for(bottom, box.span());
      bottom.read_data(box.span(), values.span(), ctx);
      kept.front().push_back(std::move(values));
    }
  }
  const auto read_level = [&](std::size_t i, std::size_t j, Region box, std::span<std::byte> out) {
    const ChainLevel& level = levels[i];
    if (share[i]) {
      // The node the level continues through, then the levels under it.
      ReadContext::SharedBox shared{region_starts(box), region_ends(box)};
      shared.nodes[0] = level.node->chain_operand()->node().get();
      shared.values[0] = kept[0][j].data();
      for (std::size_t d = 1; d < reach[i]; ++d) {
        shared.nodes[d] = levels[i + d + 1].node->node_.get();
        shared.values[d] = kept[d][j].data();
      }
      const auto restore = install(ctx.shared_box, &shared);
      level.node->node_->read_data(box, out, ctx);
      return;
    }
    if (!level.view) ctx.hand(*level.node->node_->chain_operand(), std::move(kept.front()[j]));
    level.node->node_->read_data(box, out, ctx);
    if (ctx.handed_operand() != nullptr)
      contract_violation("a chain level left its operand unread");
  };
  for (std::size_t i = levels.size() - 1; i > 0; --i) {
    // A long chain is where a deep read spends its time: a job can stop here.
    check_interrupt();
    const ChainLevel& level = levels[i];
    const std::span<const RegionVec> boxes = levels.boxes(level.region);
    if (level.view) {
      // A view reads its boxes out of every box of the level below it.
      const ChainLevel& source = levels[i + 1];
      const std::span<const RegionVec> source_boxes = levels.boxes(source.region);
      ctx.handed_boxes.operand = source.node->node_.get();
      for (std::size_t j = 0; j < source_boxes.size(); ++j) {
        ctx.handed_boxes.boxes.push_back({region_starts(source_boxes[j].span()),
                                          region_ends(source_boxes[j].span()),
                                          std::move(kept.front()[j])});
      }
    }
    std::vector<codec::TmpBuf> now;
    for (std::size_t j = 0; j < boxes.size(); ++j) {
      codec::TmpBuf values = buffer_for(*level.node, boxes[j].span());
      read_level(i, j, boxes[j].span(), values.span());
      now.push_back(std::move(values));
    }
    if (level.view) ctx.handed_boxes = {};
    kept.push_front(std::move(now));
    // Only what the levels above still reach down to stays.
    while (kept.size() > std::max(deepest[i - 1], i) - i + 1)
      kept.pop_back();
  }
  read_level(0, 0, region, out);
}

namespace {

bool in_memory(const ArrayStorageAny& node) {
  return !node.constant_item().empty() || dynamic_cast<const Plain*>(node.node().get()) != nullptr;
}

}  // namespace

bool stands_on_memory(const ArrayStorageAny& node, KnownStands& known) {
  const auto answer = [&](const ArrayStorageAny& n) -> const bool* {
    const auto found = known.find(n.node().get());
    return found == known.end() || found->second.node.expired() ? nullptr
                                                                : &found->second.on_memory;
  };
  const auto keep = [&](const ArrayStorageAny& n, bool on_memory) {
    known.insert_or_assign(n.node().get(), KnownStand{n.node(), on_memory});
  };
  // Depth first, without recursion: a node is answered once its operands are.
  std::vector<std::pair<const ArrayStorageAny*, bool>> pending{{&node, false}};
  while (!pending.empty()) {
    const auto [next, expanded] = pending.back();
    if (answer(*next) != nullptr) {
      pending.pop_back();
      continue;
    }
    if (in_memory(*next)) {
      keep(*next, true);
      pending.pop_back();
      continue;
    }
    const std::vector<const ArrayStorageAny*> operands = next->operands();
    if (expanded || operands.empty() || std::ranges::count(operands, nullptr) != 0) {
      // Compressed leaves, folds and any other node that reads on its own.
      keep(*next, !operands.empty() && std::ranges::all_of(operands, [&](const auto* o) {
        return o != nullptr && *answer(*o);
      }));
      pending.pop_back();
      continue;
    }
    pending.back().second = true;
    for (const ArrayStorageAny* operand : operands)
      pending.emplace_back(operand, false);
  }
  return *answer(node);
}

std::optional<std::vector<const ArrayStorageAny*>> leaves_read_in_place(const ArrayStorageAny& node,
                                                                        bool beside_repeats,
                                                                        bool through_views) {
  std::vector<const ArrayStorageAny*> leaves;
  const bool all = walk_down<const ArrayStorageAny*>(
      {&node}, kMostFollowedNodes, [&](const ArrayStorageAny* next, auto& pending) {
        if (next == nullptr) return false;
        if (next->as_compact() != nullptr) {
          leaves.push_back(next);
          return true;
        }
        if (!next->constant_item().empty()) return true;
        if (beside_repeats && std::ranges::any_of(next->repeated_axes(), std::identity{}))
          return true;
        const std::vector<const ArrayStorageAny*> operands = next->operands();
        pending.insert(pending.end(), operands.begin(), operands.end());
        return (next->elementwise() || (through_views && index_mapped(*next) != nullptr)) &&
               !operands.empty();
      });
  if (!all) return std::nullopt;
  return leaves;
}

bool reads_through_reshape(const ArrayStorageAny& node) {
  bool found = false;
  walk_down<const ArrayStorageAny*>(
      {&node}, kMostNearNodes, [&](const ArrayStorageAny* next, auto& pending) {
        if (next == nullptr) return false;
        found = next->reshaped_source() != nullptr;
        if (found) return false;
        if (const std::optional<IndexMap> map = moved_indices(*next)) {
          pending.push_back(map->source);
        } else if (next->elementwise()) {
          std::ranges::copy(next->operands(), std::back_inserter(pending));
        }
        return true;
      });
  return found;
}

}  // namespace nuv::storage
