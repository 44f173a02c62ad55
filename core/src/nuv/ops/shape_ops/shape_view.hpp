// What every single-source shape view shares: its own shape and block layout,
// the source's element type and codec settings, and the read helpers.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "nuv/codec/read_context.hpp"
#include "nuv/storage/any.hpp"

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

 protected:
  // Starts as the source's shape and layout; the derived constructor changes them.
  explicit ShapeView(ArrayStorageAny source);

  ArrayStorageAny source_;
  DimDyn shape_;
  BlockLayout layout_;
};

// end - start per axis.
DimDyn region_extents(Region region);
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

}  // namespace nuv::ops::shape_ops

namespace nuv::ops::shape_ops {

// The construction checks tile and repeat share, named by `op`: at most 7
// axes (their reads copy through one extra axis), the axis in range, and the
// lengthened extent within 64 bits. Returns that extent.
std::uint64_t lengthened_extent(std::string_view op, std::span<const std::uint64_t> shape,
                                std::uint64_t repeats, std::uint64_t axis);

}  // namespace nuv::ops::shape_ops
