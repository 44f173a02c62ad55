// The walks of a region over the distinct values of a node that repeats
// along some axes or over items held in memory, and the row changes of
// strided writes.
#include "nuv/storage/read_data.hpp"

#include <vector>

#include "nuv/storage/any.hpp"
#include "nuv/storage/index_map.hpp"
#include "nuv/storage/plain.hpp"
#include "nuv/util/checked.hpp"

namespace nuv::storage {

namespace {
// The walk of `region` whose axis k moves steps[k] items per position: axes
// of one position drop out, and an axis whose step continues the one inside
// it (both repeated, or both running on) joins it. A region of one item is
// one run of it.
RepeatWalk walk_through(Region region, std::span<const std::uint64_t> steps) {
  DimDyn extents, merged;
  for (std::size_t k = region.size(); k-- > 0;) {
    const std::uint64_t extent = region[k].len();
    if (extent == 1) continue;
    if (!extents.empty() && steps[k] == merged.back() * extents.back()) {
      extents.back() *= extent;
      continue;
    }
    extents.push_back(extent);
    merged.push_back(steps[k]);
  }
  RepeatWalk walk;
  for (std::size_t k = extents.size(); k-- > 0;) {
    walk.extents.push_back(extents[k]);
    walk.steps.push_back(merged[k]);
  }
  if (walk.extents.empty()) {
    walk.extents.push_back(1);
    walk.steps.push_back(1);
  }
  return walk;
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
  const DimDyn box_steps = contiguous_strides(distinct_extents.span(), 1);
  DimDyn steps;
  for (std::size_t k = 0; k < region.size(); ++k)
    steps.push_back(read.distinct[k].len() == 1 ? 0 : box_steps[k]);
  read.walk = walk_through(region, steps.span());
  if (read.walk.steps.back() > 1) contract_violation("repeated_read: the inner run skips items");
  return read;
}

namespace {
// Views looked through on the way to an array in memory; a longer stack is
// read as any other.
constexpr int kMostHeldViews = 32;
// Bytes of an inner run read in place.
constexpr std::uint64_t kShortestHeldRun = 4096;

const Plain* as_plain(const ArrayStorageAny& node) {
  return dynamic_cast<const Plain*>(node.node().get());
}
}  // namespace

std::optional<HeldItems> held_in_place(const ArrayStorage& node, Region region) {
  const auto* top = dynamic_cast<const ArrayStorageAny*>(&node);
  if (top == nullptr || region.size() != node.shape().size()) return std::nullopt;
  // A bad region is left to the read that refuses it.
  for (std::size_t k = 0; k < region.size(); ++k) {
    if (region[k].start >= region[k].end || region[k].end > node.shape()[k]) return std::nullopt;
  }
  // Cheap checks first: a chain of views over one node, ending in memory.
  const ArrayStorageAny* at = top;
  for (int views = 0; as_plain(*at) == nullptr; ++views) {
    if (views == kMostHeldViews || index_mapped(*at) == nullptr) return std::nullopt;
    const std::vector<const ArrayStorageAny*> below = at->operands();
    if (below.size() != 1) return std::nullopt;
    at = below.front();
  }
  const std::optional<std::vector<MappedBox>> nests = map_to_bottom(*top, region, 1);
  if (!nests || nests->size() != 1) return std::nullopt;
  const MappedBox& nest = nests->front();
  const Plain* plain = as_plain(*nest.node);
  const std::uint64_t itemsize = node.dtype().itemsize();
  if (plain == nullptr || plain->dtype().itemsize() != itemsize) return std::nullopt;
  // Items apart in memory per position along each axis of the region: every
  // loop along one axis must step alike (a reshape's split rows may not).
  const std::span<const std::uint64_t> strides = plain->strides();
  DimDyn steps;
  AxisFlags stepped;
  steps.resize(region.size(), 0);
  stepped.resize(region.size(), false);
  for (const MappedLoop& loop : nest.loops) {
    if (loop.extent <= 1) continue;
    if (loop.step < 0 || loop.top_step == 0) return std::nullopt;
    std::uint64_t step = 0;
    if (loop.axis >= 0 && loop.step > 0) {
      const std::optional<std::uint64_t> bytes =
          checked_mul(static_cast<std::uint64_t>(loop.step), strides[loop.axis]);
      if (!bytes || *bytes % loop.top_step != 0) return std::nullopt;
      const std::uint64_t per_position = *bytes / loop.top_step;
      if (per_position % itemsize != 0) return std::nullopt;
      step = per_position / itemsize;
    }
    if (stepped[loop.top_axis] && steps[loop.top_axis] != step) return std::nullopt;
    stepped[loop.top_axis] = true;
    steps[loop.top_axis] = step;
  }
  RepeatWalk walk = walk_through(region, steps.span());
  // Short runs are copied out first: a copy streams them in from memory
  // faster than the loop that takes them item by item would.
  const std::uint64_t run = walk.extents.back(), run_step = walk.steps.back();
  const bool short_runs = walk.extents.size() > 1 && run < kShortestHeldRun / itemsize;
  if (run_step > 1 || (run_step == 1 && short_runs)) return std::nullopt;
  HeldItems held{plain->data(), std::move(walk)};
  for (std::size_t k = 0; k < nest.start.size(); ++k)
    held.first += static_cast<std::uint64_t>(nest.start[k]) * strides[k];
  return held;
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

}  // namespace nuv::storage
