// The walk of a region over the distinct values of a node that repeats
// along some axes, where a region's items lie in memory, and the row changes
// of strided writes.
#include "nuv/storage/read_data.hpp"

#include "nuv/storage/any.hpp"
#include "nuv/storage/index_map.hpp"
#include "nuv/storage/plain.hpp"

namespace nuv::storage {

namespace {

// Adds a loop outside those of `walk`: one whose step continues the one
// inside it joins it. False where `walk` holds as many loops as it can.
bool add_outer_loop(RepeatWalk& walk, std::uint64_t extent, std::uint64_t step) {
  if (!walk.extents.empty() && step == walk.steps[0] * walk.extents[0]) {
    walk.extents[0] *= extent;
    return true;
  }
  if (walk.extents.size() == walk.extents.capacity()) return false;
  walk.extents.insert(0, extent);
  walk.steps.insert(0, step);
  return true;
}

}  // namespace

std::optional<RepeatedRead> repeated_read(const ArrayStorage& node, Region region) {
  const AxisFlags repeated = node.repeated_axes();
  if (repeated.size() != region.size()) return std::nullopt;
  check_region(region, node.shape());
  RepeatedRead read{RegionVec(region), 1, {}};
  bool cut = false;
  for (std::size_t k = 0; k < region.size(); ++k) {
    if (region[k].len() == 0) return std::nullopt;
    if (repeated[k] && region[k].len() > 1) {
      read.distinct[k] = {region[k].start, region[k].start + 1};
      cut = true;
    }
  }
  if (!cut) return std::nullopt;
  const DimDyn distinct_extents = region_extents(read.distinct.span());
  read.distinct_items = region_nitems(read.distinct.span());
  const DimDyn steps = contiguous_strides(distinct_extents.span(), 1);
  // From the last axis out: axes of one position drop out, and an axis whose
  // step continues the one inside it (both repeated, or both running through
  // the box) joins it. One loop an axis at most: the walk never fills.
  for (std::size_t k = region.size(); k-- > 0;) {
    if (region[k].len() > 1)
      add_outer_loop(read.walk, region[k].len(), read.distinct[k].len() == 1 ? 0 : steps[k]);
  }
  if (read.walk.steps.back() > 1) contract_violation("repeated_read: the inner run skips items");
  return read;
}

void StridedRowWriter::write_across_rows(const std::byte* items, std::uint64_t bytes) {
  while (bytes > 0) {
    if (left_ == 0) {
      step_odometer(index_, extents_.span(), strides_, row_);
      at_ = row_;
      left_ = row_bytes_;
    }
    const std::uint64_t take = std::min(bytes, left_);
    std::memcpy(at_, items, take);
    at_ += take;
    items += take;
    left_ -= take;
    bytes -= take;
  }
}

std::optional<InMemory> items_in_memory(const ArrayStorage& node, Region region, ReadContext& ctx) {
  const auto* any = dynamic_cast<const ArrayStorageAny*>(&node);
  // Compressed leaves and computed items never lie in memory.
  if (any == nullptr || any->as_compact() != nullptr || any->elementwise() ||
      region.size() != any->shape().size()) {
    return std::nullopt;
  }
  // A bad region is left to the read, which says what is wrong with it.
  for (std::size_t k = 0; k < region.size(); ++k)
    if (region[k].start >= region[k].end || region[k].end > any->shape()[k]) return std::nullopt;
  const std::optional<std::vector<MappedBox>> bottom = map_to_bottom(*any, region, 1);
  if (!bottom || bottom->size() != 1) return std::nullopt;
  const MappedBox& box = bottom->front();
  const ArrayStorageAny& below = *box.node;
  const std::uint64_t itemsize = below.dtype().itemsize();
  InMemory in{nullptr, {}};
  DimDyn held_strides;
  std::span<const std::uint64_t> strides;
  if (const auto* plain = dynamic_cast<const Plain*>(below.node().get())) {
    in.first = plain->data();
    strides = plain->strides();
  } else {
    in.first = below.held_in_memory(bounds_of(box).span(), ctx);
    held_strides = contiguous_strides(below.shape(), itemsize);
    strides = held_strides.span();
  }
  if (in.first == nullptr) return std::nullopt;
  for (std::size_t k = 0; k < box.start.size(); ++k)
    in.first += static_cast<std::uint64_t>(box.start[k]) * strides[k];
  // The loops in the region's row-major order: by axis, and along one axis
  // (split by a view) the one of larger steps outside, each of them a digit
  // of the position: steps 1, e1, e1 e2, ... from the innermost.
  ArrayVec<const MappedLoop*, kMaxMappedLoops> loops;
  for (const MappedLoop& loop : box.loops)
    if (loop.extent > 1) loops.push_back(&loop);
  std::stable_sort(loops.begin(), loops.end(), [](const MappedLoop* a, const MappedLoop* b) {
    return a->top_axis != b->top_axis ? a->top_axis < b->top_axis : a->top_step > b->top_step;
  });
  DimDyn digit;
  digit.resize(region.size(), 1);
  // From the innermost out, in items through memory.
  for (std::size_t l = loops.size(); l-- > 0;) {
    const MappedLoop& loop = *loops[l];
    if (loop.top_step != digit[loop.top_axis]) return std::nullopt;
    digit[loop.top_axis] *= loop.extent;
    std::uint64_t step = 0;
    if (loop.axis >= 0) {
      if (loop.step < 0) return std::nullopt;
      const std::uint64_t bytes = static_cast<std::uint64_t>(loop.step) * strides[loop.axis];
      if (bytes % itemsize != 0) return std::nullopt;
      step = bytes / itemsize;
    }
    if (!add_outer_loop(in.walk, loop.extent, step)) return std::nullopt;
  }
  for (std::size_t k = 0; k < region.size(); ++k)
    if (digit[k] != region[k].len()) return std::nullopt;
  // The inner loop runs through the items or stays on one (a transposed
  // region is left to copies that take it in tiles).
  if (in.walk.extents.empty()) {
    in.walk.extents.push_back(1);
    in.walk.steps.push_back(0);
  }
  if (in.walk.steps.back() > 1) return std::nullopt;
  return in;
}

}  // namespace nuv::storage
