// InsertAxis: gap validation, the output layout and the forwarded read.
#include "nuv/ops/shape_ops/insert_axis.hpp"

#include "nuv/storage/index_map.hpp"

#include <algorithm>
#include <vector>

namespace nuv::ops::shape_ops {

// Adds length-1 axes to a source without changing the order or number of its elements. The
// constructor inserts the axes into the shape and block layout together and records in axis_map_
// where each source axis went. read_data, repeated_axes and map_down use that map to translate
// between the view's axes and the source's.
InsertAxis::InsertAxis(ArrayStorageAny source, std::span<const std::uint64_t> gaps)
    : ShapeView(std::move(source)) {
  const std::size_t d = source_.ndim();
  if (d + gaps.size() > NDIM_MAX) {
    raise(ErrorKind::TooManyDimensions, "Too many dimensions: {} (max={})", d + gaps.size(),
          NDIM_MAX);
  }
  for (auto g : gaps) {
    if (g > d) {
      raise(ErrorKind::InvalidShapeOperation,
            "axis {} out of bounds for array of ndim {} (gap indices must be in 0..={})", g, d, d);
    }
  }
  std::vector<std::uint64_t> sorted(gaps.begin(), gaps.end());
  std::sort(sorted.begin(), sorted.end());
  ArrayVec<bool, NDIM_MAX> is_new;
  is_new.resize(d, false);
  for (std::size_t j = 0; j < sorted.size(); ++j) {
    // Sorted gaps count source axes, so each earlier insertion shifts the place by one. For (3, 4)
    // and gaps 0, 0, 2 the places are 0, 1 and 4, giving (1, 1, 3, 4, 1) and axis_map_ {2, 3}.
    const std::size_t at = sorted[j] + j;
    shape_.insert(at, 1);
    layout_.block_shape.insert(at, 1);
    layout_.block_shape_tag.insert(at, BlockShapeTag::Any);
    is_new.insert(at, true);
  }
  for (std::size_t i = 0; i < is_new.size(); ++i) {
    if (!is_new[i]) axis_map_.push_back(static_cast<std::uint8_t>(i));
  }
}

void InsertAxis::read_data(Region region, std::span<std::byte> out, ReadContext& ctx) const {
  storage::check_region(region, shape_.span());
  for (auto r : region) {
    // An empty range on an inserted axis would vanish from `inner`, and the source would be asked
    // for items that `out` has no room for.
    if (r.len() == 0) return;
  }
  RegionVec inner;
  for (auto axis : axis_map_)
    inner.push_back(region[axis]);
  // The dropped axes have length 1 here, so the packed bytes are identical.
  source_.read_data(inner.span(), out, ctx);
}

storage::AxisFlags InsertAxis::repeated_axes() const {
  const storage::AxisFlags source = source_.repeated_axes();
  if (source.empty()) return source;
  storage::AxisFlags repeated;
  repeated.resize(shape_.size(), false);
  for (std::size_t k = 0; k < axis_map_.size(); ++k)
    repeated[axis_map_[k]] = source[k];
  return repeated;
}

bool InsertAxis::map_down(const storage::MappedBox& box,
                          std::vector<storage::MappedBox>& out) const {
  storage::MappedBox* passed = storage::pass_on(box, source_, out);
  if (passed == nullptr) return false;
  storage::MappedBox& down = *passed;
  // Rebuilt with one entry per source axis, in source order.
  down.start.clear();
  ArrayVec<std::int8_t, NDIM_MAX> source_axis;
  source_axis.resize(shape_.size(), -1);
  for (std::size_t k = 0; k < axis_map_.size(); ++k) {
    down.start.push_back(box.start[axis_map_[k]]);
    source_axis[axis_map_[k]] = static_cast<std::int8_t>(k);
  }
  // An inserted axis has one position, so no loop moves along it.
  for (storage::MappedLoop& loop : down.loops)
    if (loop.axis >= 0) loop.axis = source_axis[loop.axis];
  return true;
}

}  // namespace nuv::ops::shape_ops
