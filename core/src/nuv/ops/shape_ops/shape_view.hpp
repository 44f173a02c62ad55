// What every single-source shape view shares: its own shape and block layout,
// the source's element type and codec settings, and the read helpers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>

#include "nuv/storage/any.hpp"
#include "nuv/storage/read_context.hpp"

namespace nuv::ops::shape_ops {

using storage::ArrayStorageAny;
using storage::BlockLayout;
using storage::BlockShapeTag;
using storage::IndexRange;
using storage::ReadContext;
using storage::Region;
using storage::RegionVec;

// Axis numbers of per-axis maps (at most NDIM_MAX of them).
using AxisMap = ArrayVec<std::uint8_t, NDIM_MAX>;

class ShapeView : public storage::ArrayStorage {
 public:
  std::span<const std::uint64_t> shape() const override { return shape_.span(); }
  const Dtype& dtype() const override { return source_.dtype(); }
  // The source's codec settings (shared, not copied) with the view's own layout.
  storage::ArraySpec spec() const override { return {source_.spec().codec_spec, &layout_}; }

  const ArrayStorageAny& source() const { return source_; }
  std::vector<const ArrayStorageAny*> operands() const override { return {&source_}; }

 protected:
  // Starts as the source's shape and layout; the derived constructor changes them.
  explicit ShapeView(ArrayStorageAny source);

  ArrayStorageAny source_;
  DimDyn shape_;
  BlockLayout layout_;
};

using storage::region_extents;
// Lends a scratch buffer for a row-major box of `extents` items of `dtype`,
// refusing a byte count past 64 bits.
codec::TmpBuf scratch_for_box(ReadContext& ctx, std::span<const std::uint64_t> extents,
                              const Dtype& dtype);
// min(x, u32 max): block lengths are 32-bit.
inline std::uint32_t saturate_u32(std::uint64_t x) {
  return x > 0xffffffffu ? 0xffffffffu : static_cast<std::uint32_t>(x);
}
// Row-major element strides (the last axis 1); empty for no axes.
DimDyn element_strides(std::span<const std::uint64_t> shape);

// Calls `visit(box, at)` for the few row-major boxes of `shape` that hold its
// elements [first, first + count) in row-major order (a partial row, whole
// rows, a partial row, on every level), in that order; `at` is the position
// of the box's first element.
template <class Visit>
void for_each_linear_box(std::span<const std::uint64_t> shape, std::uint64_t first,
                         std::uint64_t count, Visit visit) {
  const std::size_t n = shape.size();
  const DimDyn strides = element_strides(shape);
  const std::uint64_t end = first + count;
  RegionVec box;
  box.resize(n);
  for (std::uint64_t at = first; at < end;) {
    // The outermost axis `at` is aligned to that still has a whole step left;
    // the last axis always has.
    std::size_t a = 0;
    while (a + 1 < n && (at % strides[a] != 0 || end - at < strides[a]))
      ++a;
    const std::uint64_t coord = at / strides[a] % shape[a];
    const std::uint64_t len = std::min(shape[a] - coord, (end - at) / strides[a]);
    for (std::size_t k = 0; k < a; ++k) {
      const std::uint64_t c = at / strides[k] % shape[k];
      box[k] = {c, c + 1};
    }
    box[a] = {coord, coord + len};
    for (std::size_t k = a + 1; k < n; ++k)
      box[k] = {0, shape[k]};
    visit(Region(box.span()), at);
    at += len * strides[a];
  }
}

}  // namespace nuv::ops::shape_ops

namespace nuv::ops::shape_ops {

// The construction checks tile and repeat share, named by `op`: at most 7
// axes (their reads copy through one extra axis), the axis in range, and the
// lengthened extent within 64 bits. Returns that extent.
std::uint64_t lengthened_extent(std::string_view op, std::span<const std::uint64_t> shape,
                                std::uint64_t repeats, std::uint64_t axis);

}  // namespace nuv::ops::shape_ops
