// The type-erased node: asks its node once for shape, dtype and spec.
#include "nuv/storage/any.hpp"

#include <array>
#include <vector>

#include "nuv/shape/nd_copy.hpp"
#include "nuv/storage/index_map.hpp"
#include "nuv/util/interrupt.hpp"

namespace nuv::storage {

namespace {
// Asks the node once for each of shape, dtype and spec, in that order.
DimDyn node_shape(const ArrayStorage& node) {
  return make_dim(node.shape());
}

// The nodes waiting to be released by the outermost release under way on this
// thread. Releasing a node releases the wrappers it holds, and each hands its
// own node here instead of releasing it in a nested frame. The first few sit
// in the frame, so that dropping a small tree allocates nothing.
class PendingReleases {
 public:
  using Node = std::shared_ptr<const ArrayStorage>;
  void push(Node node) {
    if (in_frame_ < kInFrame) {
      frame_[in_frame_++] = std::move(node);
    } else {
      spilled_.push_back(std::move(node));
    }
  }
  // Releases until nothing is left, including what the releases push.
  void drain() noexcept {
    for (;;) {
      if (!spilled_.empty()) {
        Node next = std::move(spilled_.back());
        spilled_.pop_back();
      } else if (in_frame_ > 0) {
        Node next = std::move(frame_[--in_frame_]);
      } else {
        return;
      }
    }
  }

 private:
  static constexpr std::size_t kInFrame = 16;
  std::array<Node, kInFrame> frame_;
  std::size_t in_frame_ = 0;
  std::vector<Node> spilled_;
};

// The list of the outermost release under way on this thread; null when none is.
thread_local PendingReleases* pending_releases = nullptr;

void release(std::shared_ptr<const ArrayStorage> node) noexcept {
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
  pending.drain();
  slot = nullptr;
}

}  // namespace

ArrayStorageAny::ArrayStorageAny(std::shared_ptr<const ArrayStorage> node)
    : dtype_(Dtype::scalar(DtypeScalarKind::U8)), node_(std::move(node)) {
  shape_ = node_shape(*node_);
  dtype_ = node_->dtype();
  const ArraySpec spec = node_->spec();
  layout_ = *spec.layout;
  codec_spec_ = spec.codec_spec;
}

namespace {

// The widest item of an element-wise node (a complex of two doubles).
constexpr std::uint64_t kMostItemBytes = 16;

// A level of one chain read: an element-wise node, or a view between two
// such nodes; `region` indexes ChainLevels::regions (0: the read's own).
struct ChainLevel {
  const ArrayStorageAny* node;
  std::uint32_t region;
  bool view;
};

// The levels of one chain read, top first, and the boxes the views among
// them read below; the first few levels sit in the frame, so that a shallow
// tree reads without an allocation.
class ChainLevels {
 public:
  explicit ChainLevels(Region region) : region_(region) {}
  void push(const ChainLevel& level) {
    if (in_frame_ < kInFrame) {
      frame_[in_frame_++] = level;
    } else {
      spilled_.push_back(level);
    }
  }
  std::size_t size() const { return in_frame_ + spilled_.size(); }
  const ChainLevel& operator[](std::size_t i) const {
    return i < kInFrame ? frame_[i] : spilled_[i - kInFrame];
  }
  // A box a view reads of the level below it; returns its index.
  std::uint32_t add_region(RegionVec box) {
    boxes_.push_back(std::move(box));
    return static_cast<std::uint32_t>(boxes_.size());
  }
  Region region(std::uint32_t i) const { return i == 0 ? region_ : boxes_[i - 1].span(); }

 private:
  static constexpr std::size_t kInFrame = 16;
  std::array<ChainLevel, kInFrame> frame_{};
  std::size_t in_frame_ = 0;
  std::vector<ChainLevel> spilled_;
  Region region_;
  std::vector<RegionVec> boxes_;
};

// Values handed to the next level are dropped with the read, however it ends.
class HandedValues {
 public:
  explicit HandedValues(ReadContext& ctx) : ctx_(ctx) {}
  ~HandedValues() {
    ctx_.drop_handed();
    ctx_.drop_handed_box();
  }
  HandedValues(const HandedValues&) = delete;
  HandedValues& operator=(const HandedValues&) = delete;
  void hand(const ArrayStorageAny& operand, codec::TmpBuf values) {
    ctx_.hand(operand, std::move(values));
  }

 private:
  ReadContext& ctx_;
};

// For a view that reads `region` of itself out of one box of one chain level
// below it, holding no more positions than the region or, where the view
// reads pieces of the level below that do not tile a box (a roll wrapping
// along an axis the region cuts), no more than `most_items`: that level and
// box.
struct BoxBelow {
  const ArrayStorageAny* source;
  RegionVec box;
};
constexpr std::uint64_t kBoxGrowth = 4;
constexpr std::uint64_t kSmallBoxBytes = std::uint64_t{1} << 20;

std::optional<BoxBelow> box_below(const ArrayStorageAny& view, Region region,
                                  std::uint64_t most_items) {
  const IndexMapped* mapped = index_mapped(view);
  if (mapped == nullptr) return std::nullopt;
  const std::optional<MappedBox> top = box_of(view, region);
  std::vector<MappedBox> down;
  if (!top || !mapped->map_down(*top, down) || down.empty()) return std::nullopt;
  const ArrayStorageAny* source = down.front().node;
  if (source->chain_operand() == nullptr) return std::nullopt;
  const std::size_t n = source->ndim();
  SignedDim low = down.front().start, high = low;
  for (const MappedBox& nest : down) {
    if (nest.node->node().get() != source->node().get()) return std::nullopt;
    SignedDim first = nest.start, last = nest.start;
    for (const MappedLoop& loop : nest.loops) {
      if (loop.axis < 0 || loop.extent <= 1) continue;
      const std::int64_t span = loop.step * static_cast<std::int64_t>(loop.extent - 1);
      first[loop.axis] += std::min<std::int64_t>(span, 0);
      last[loop.axis] += std::max<std::int64_t>(span, 0);
    }
    for (std::size_t k = 0; k < n; ++k) {
      low[k] = std::min(low[k], first[k]);
      high[k] = std::max(high[k], last[k]);
    }
  }
  BoxBelow below{source, {}};
  std::uint64_t items = 1;
  for (std::size_t k = 0; k < n; ++k) {
    const auto start = static_cast<std::uint64_t>(low[k]);
    const auto end = static_cast<std::uint64_t>(high[k]) + 1;
    below.box.push_back({start, end});
    items *= end - start;  // within the source's mappable extent
  }
  if (items != region_nitems(region) && items > most_items) return std::nullopt;
  return below;
}

}  // namespace

bool ArrayStorageAny::read_handed_box(Region region, std::byte* out,
                                      std::span<const std::uint64_t> out_strides,
                                      ReadContext& ctx) const {
  ReadContext::HandedBox& handed = ctx.handed_box();
  if (region.size() != handed.start.size()) return false;
  DimDyn extents;
  std::uint64_t offset = 0;
  const DimDyn box_extents = [&] {
    DimDyn e;
    for (std::size_t k = 0; k < region.size(); ++k)
      e.push_back(handed.end[k] - handed.start[k]);
    return e;
  }();
  const std::uint64_t itemsize = dtype_.itemsize();
  const DimDyn box_strides = contiguous_strides(box_extents.span(), itemsize);
  for (std::size_t k = 0; k < region.size(); ++k) {
    if (region[k].start < handed.start[k] || region[k].end > handed.end[k] ||
        region[k].start > region[k].end) {
      return false;
    }
    extents.push_back(region[k].len());
    offset += (region[k].start - handed.start[k]) * box_strides[k];
  }
  if (region_nitems(region) == 0) return true;
  const DimDyn contiguous = contiguous_strides(extents.span(), itemsize);
  nd_copy(handed.values.data() + offset, out, extents.span(), box_strides.span(),
          out_strides.empty() ? contiguous.span() : out_strides, itemsize);
  return true;
}

void ArrayStorageAny::read_chain(Region region, std::span<std::byte> out, ReadContext& ctx) const {
  // A region whose values could pass 64 bits of bytes at some level, or an
  // empty one, is read (or refused) as the plain walk reads it.
  const std::optional<std::uint64_t> items = region_bytes(region, 1);
  if (!items || *items == 0 || !region_bytes(region, kMostItemBytes)) {
    node_->read_data(region, out, ctx);
    return;
  }
  ReadJob* job = ctx.job();
  if (job != nullptr && !job->planning()) job = nullptr;
  const auto staged = [&](const ArrayStorageAny& node) {
    return job != nullptr && job->staged_for(node) != nullptr;
  };
  // A box larger than the region, read once, costs its size; walking the
  // pieces instead costs a walk of the levels below per piece, and the pieces
  // multiply from level to level. A box that is small, and a few times the
  // region at most, is cheaper read whole.
  const std::uint64_t most_box_items =
      std::min(*items * kBoxGrowth, kSmallBoxBytes / std::max<std::uint64_t>(dtype().itemsize(), 1));
  ChainLevels levels(region);
  std::uint32_t at = 0;
  for (const ArrayStorageAny* level = this;;) {
    levels.push({level, at, false});
    // The next level lies below views that pass reads on unchanged, or
    // below one view that reads one box of it. A node a planned read reads
    // through a stage ends the chain, as does any node that is no chain
    // level: the last level's operand is read as it is.
    const ArrayStorageAny* below = level->node_->chain_operand();
    bool next = false;
    while (below != nullptr) {
      if (staged(*below)) break;
      next = below->node_->chain_operand() != nullptr;
      if (next) break;
      if (const ArrayStorageAny* through = below->node_->passes_reads_to()) {
        below = through;
        continue;
      }
      if (std::optional<BoxBelow> box = box_below(*below, levels.region(at), most_box_items);
          box && !staged(*box->source)) {
        levels.push({below, at, true});
        at = levels.add_region(std::move(box->box));
        below = box->source;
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
  const auto buffer_for = [&](const ArrayStorageAny& node, Region box) {
    const Dtype& dtype = node.dtype();
    return ctx.pool().get(region_nitems(box) * dtype.itemsize(), dtype.alignment());
  };
  HandedValues handed(ctx);
  {
    const ChainLevel& last = levels[levels.size() - 1];
    const ArrayStorageAny& bottom = *last.node->node_->chain_operand();
    codec::TmpBuf values = buffer_for(bottom, levels.region(last.region));
    bottom.read_data(levels.region(last.region), values.span(), ctx);
    handed.hand(bottom, std::move(values));
  }
  for (std::size_t i = levels.size() - 1; i > 0; --i) {
    // A long chain is where a deep read spends its time: a job can stop here.
    check_interrupt();
    const ChainLevel& level = levels[i];
    codec::TmpBuf values = buffer_for(*level.node, levels.region(level.region));
    level.node->node_->read_data(levels.region(level.region), values.span(), ctx);
    if (level.view) {
      ctx.drop_handed_box();
    } else if (ctx.handed_operand() != nullptr) {
      contract_violation("a chain level left its operand unread");
    }
    const ChainLevel& above = levels[i - 1];
    if (above.view) {
      ctx.hand_box(*level.node->node_, levels.region(level.region), std::move(values));
    } else {
      handed.hand(*above.node->node_->chain_operand(), std::move(values));
    }
  }
  node_->read_data(region, out, ctx);
}

void ArrayStorageAny::release_last(std::shared_ptr<const ArrayStorage> node) noexcept {
  release(std::move(node));
}

}  // namespace nuv::storage
