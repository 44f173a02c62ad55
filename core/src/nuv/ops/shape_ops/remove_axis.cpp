// RemoveAxis: axis validation, the kept layout and the forwarded read.
#include "nuv/ops/shape_ops/remove_axis.hpp"

#include "nuv/storage/index_map.hpp"

namespace nuv::ops::shape_ops {

// Drops chosen length-1 axes from a source while leaving its elements in the same row-major order.
// The constructor validates the axes and records in axis_map_ which source axis each remaining one
// shows. Reads and mapped boxes go back through that map, with the dropped axes pinned to their
// single position.
RemoveAxis::RemoveAxis(ArrayStorageAny source, std::span<const std::uint64_t> axes)
    : ShapeView(std::move(source)) {
  const std::size_t d = source_.ndim();
  const auto src_shape = source_.shape();
  ArrayVec<bool, NDIM_MAX> removed;
  removed.resize(d, false);
  for (auto a : axes) {
    if (a >= d) {
      raise(ErrorKind::InvalidShapeOperation,
            "axis {} out of bounds for array of ndim {} (axis indices must be in 0..{})", a, d, d);
    }
    if (removed[a]) raise(ErrorKind::InvalidShapeOperation, "duplicate axis {}", a);
    if (src_shape[a] != 1) {
      raise(ErrorKind::InvalidShapeOperation,
            "cannot remove axis {} with size {} (only size-1 axes can be removed)", a,
            src_shape[a]);
    }
    removed[a] = true;
  }
  const BlockLayout& src_layout = *source_.spec().layout;
  // The base class starts from the source's shape and layout, so both are emptied before the kept
  // axes are appended.
  shape_.clear();
  layout_ = {};
  // Removing {0, 2} from shape 1x5x1x3 leaves shape 5x3 and axis_map_ {1, 3}. Walking k upwards
  // keeps the map ascending, which axes_besides in rebuild.cpp relies on.
  for (std::size_t k = 0; k < d; ++k) {
    if (removed[k]) continue;
    axis_map_.push_back(static_cast<std::uint8_t>(k));
    shape_.push_back(src_shape[k]);
    layout_.block_shape.push_back(src_layout.block_shape[k]);
    layout_.block_shape_tag.push_back(src_layout.block_shape_tag[k]);
  }
}

void RemoveAxis::read_data(Region region, std::span<std::byte> out, ReadContext& ctx) const {
  storage::check_region(region, shape_.span());
  RegionVec inner;
  // Dropped axes keep the range [0, 1), their whole extent, so the byte count and order match and
  // `out` passes on unchanged.
  inner.resize(source_.ndim(), IndexRange{0, 1});
  for (std::size_t j = 0; j < axis_map_.size(); ++j)
    inner[axis_map_[j]] = region[j];
  source_.read_data(inner.span(), out, ctx);
}

bool RemoveAxis::map_down(const storage::MappedBox& box,
                          std::vector<storage::MappedBox>& out) const {
  storage::MappedBox* passed = storage::pass_on(box, source_, out);
  if (passed == nullptr) return false;
  storage::MappedBox& down = *passed;
  down.start.clear();
  // The source has more axes than the box, so start is rebuilt at the source's size, with 0 for
  // the dropped ones.
  down.start.resize(source_.ndim(), 0);
  for (std::size_t j = 0; j < axis_map_.size(); ++j)
    down.start[axis_map_[j]] = box.start[j];
  for (storage::MappedLoop& loop : down.loops)
    if (loop.axis >= 0) loop.axis = static_cast<std::int8_t>(axis_map_[loop.axis]);
  return true;
}

}  // namespace nuv::ops::shape_ops
