// Shared pieces of the shape views.
#include "nuv/ops/shape_ops/shape_view.hpp"

#include "nuv/util/checked.hpp"

namespace nuv::ops::shape_ops {

// Gives derived views their starting state and the size arithmetic that their constructors and
// reads need. source_ is declared first, so it already holds the moved handle when shape_ and
// layout_ are taken from it. The layout is copied, which lets a derived constructor change it
// without touching the source's.
ShapeView::ShapeView(ArrayStorageAny source)
    : source_(std::move(source)), shape_(source_.dim()), layout_(*source_.spec().layout) {}

codec::TmpBuf scratch_for_box(ReadContext& ctx, std::span<const std::uint64_t> extents,
                              const Dtype& dtype) {
  const std::uint64_t items = product_or_raise(extents, "scratch buffer item count");
  const std::uint64_t bytes = mul_or_raise(items, dtype.itemsize(), "scratch buffer size");
  return ctx.pool().get(bytes, dtype.alignment());
}

DimDyn element_strides(std::span<const std::uint64_t> shape) {
  // An item size of 1 turns byte strides into counts of elements.
  return storage::contiguous_strides(shape, 1);
}

}  // namespace nuv::ops::shape_ops

namespace nuv::ops::shape_ops {

std::uint64_t lengthened_extent(std::string_view op, std::span<const std::uint64_t> shape,
                                std::uint64_t repeats, std::uint64_t axis) {
  const std::size_t d = shape.size();
  if (d >= NDIM_MAX) {
    raise(ErrorKind::InvalidShapeOperation,
          "{} requires ndim < NDIM_MAX ({}); got {} (one extra axis is used internally during "
          "reads)",
          op, NDIM_MAX, d);
  }
  if (axis >= d) {
    raise(ErrorKind::InvalidShapeOperation, "{} axis {} is out of bounds for array with ndim {}",
          op, axis, d);
  }
  // Zero repeats is accepted and gives extent 0; only a product past 64 bits is refused.
  const auto extent = checked_mul(shape[axis], repeats);
  if (!extent) {
    raise(ErrorKind::InvalidShapeOperation,
          "{} overflow: shape[{}] ({}) * repeats ({}) exceeds u64", op, axis, shape[axis], repeats);
  }
  return *extent;
}

}  // namespace nuv::ops::shape_ops
