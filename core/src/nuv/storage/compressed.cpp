#include "nuv/storage/compressed.hpp"

#include "nuv/util/checked.hpp"
#include "nuv/util/iter/nd.hpp"
#include "nuv/util/nd_copy.hpp"

namespace nuv::storage {

ArrayBlockTableStorageBase::ArrayBlockTableStorageBase(BlockTable table, DimDyn shape,
                                                       const ArrayParams& params)
    : table_(std::move(table)),
      spec_(params.into_spec(shape.span(), table_.dtype())),
      shape_(shape) {
  const auto& b = spec_.layout().block_shape;
  for (std::size_t k = 0; k < shape_.size(); ++k) block_grid_.push_back(ceil_div(shape_[k], b[k]));
}

void ArrayBlockTableStorageBase::read_data(Region region, std::span<std::byte> out,
                                           ReadContext& ctx) const {
  check_read_request(region, shape_.span(), dtype(), out);
  const std::size_t n = shape_.size();
  if (n == 0) {
    table_.read_block(0, out, ctx);
    return;
  }
  const auto& b = spec_.layout().block_shape;
  DimDyn first, stop;
  bool whole_block = true;
  for (std::size_t k = 0; k < n; ++k) {
    const auto span = block_span(region[k].start, region[k].end, b[k]);
    first.push_back(span.first);
    stop.push_back(span.end);
    if (span.end == span.first) return;  // empty region: nothing to decode
    whole_block = whole_block && span.end == span.first + 1 &&
                  region[k].start == span.first * b[k] && region[k].end % b[k] == 0;
  }
  // Grid strides give each block its row-major number.
  DimDyn grid_strides;
  grid_strides.resize(n);
  std::uint64_t g = 1;
  for (std::size_t k = n; k-- > 0;) {
    grid_strides[k] = g;
    g *= block_grid_[k];
  }
  if (whole_block) {
    std::uint64_t number = 0;
    for (std::size_t k = 0; k < n; ++k) number += first[k] * grid_strides[k];
    table_.read_block(number, out, ctx);
    return;
  }
  const std::uint64_t itemsize = dtype().itemsize();
  DimDyn region_extents;
  for (auto r : region) region_extents.push_back(r.len());
  const DimDyn out_strides = contiguous_strides(region_extents.span(), itemsize);
  DimDyn block_extents;
  for (auto e : b) block_extents.push_back(e);
  const DimDyn block_strides = contiguous_strides(block_extents.span(), itemsize);
  // Sized from the block shape: a table whose block size disagrees with it is
  // then refused by read_block instead of being copied out of bounds.
  const std::uint64_t block_bytes = mul_or_raise(
      product_or_raise(block_extents, "block element count"), itemsize, "block byte size");

  codec::TmpBuf scratch = ctx.pool().get(block_bytes, dtype().alignment());
  NdIter it(first.span(), stop.span());
  NdIterStridesOffset number(grid_strides.span(), [&] {
    std::uint64_t start = 0;
    for (std::size_t k = 0; k < n; ++k) start += first[k] * grid_strides[k];
    return start;
  }());
  DimDyn extents, src_offset_elems;
  extents.resize(n);
  while (it.next()) {
    number.update(it);
    table_.read_block(number.offset(), scratch.span(), ctx);
    const std::byte* src = scratch.data();
    std::byte* dst = out.data();
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint64_t i = it.index()[k];
      const std::uint64_t lo = std::max(region[k].start, i * b[k]);
      const std::uint64_t hi = std::min(region[k].end, (i + 1) * b[k]);
      extents[k] = hi - lo;
      src += (lo - i * b[k]) * block_strides[k];
      dst += (lo - region[k].start) * out_strides[k];
    }
    nd_copy(src, dst, extents.span(), block_strides.span(), out_strides.span(), itemsize);
  }
}

}  // namespace nuv::storage
