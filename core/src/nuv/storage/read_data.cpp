// The walk of a region over the distinct values of a node that repeats
// along some axes, and the row changes of strided writes.
#include "nuv/storage/read_data.hpp"

namespace nuv::storage {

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
  DimDyn steps = contiguous_strides(distinct_extents.span(), 1);
  // From the last axis out: axes of one position drop out, and an axis whose
  // step continues the one inside it (both repeated, or both running through
  // the box) joins it.
  DimDyn extents, merged_steps;
  for (std::size_t k = region.size(); k-- > 0;) {
    const std::uint64_t extent = region[k].len();
    if (extent == 1) continue;
    const std::uint64_t step = read.distinct[k].len() == 1 ? 0 : steps[k];
    if (!extents.empty() && step == merged_steps.back() * extents.back()) {
      extents.back() *= extent;
      continue;
    }
    extents.push_back(extent);
    merged_steps.push_back(step);
  }
  if (merged_steps[0] > 1) contract_violation("repeated_read: the inner run skips items");
  for (std::size_t k = extents.size(); k-- > 0;) {
    read.walk.extents.push_back(extents[k]);
    read.walk.steps.push_back(merged_steps[k]);
  }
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

}  // namespace nuv::storage
