// PermuteAxes: permutation checks, and one read plus one transposing copy.
#include "nuv/ops/shape_ops/permute_axes.hpp"

#include "nuv/storage/index_map.hpp"

#include "nuv/shape/nd_copy.hpp"

namespace nuv::ops::shape_ops {

PermuteAxes::PermuteAxes(ArrayStorageAny source, std::span<const std::uint64_t> axes)
    : ShapeView(std::move(source)) {
  const std::size_t d = shape_.size();
  if (axes.size() != d) {
    raise(ErrorKind::InvalidShapeOperation, "axes length {} does not match array ndim {}",
          axes.size(), d);
  }
  ArrayVec<bool, NDIM_MAX> seen;
  seen.resize(d, false);
  for (auto v : axes) {
    if (v >= d) {
      raise(ErrorKind::InvalidShapeOperation, "axis {} out of bounds for array of ndim {}", v, d);
    }
    if (seen[v]) {
      raise(ErrorKind::InvalidShapeOperation, "duplicate axis {} in axes {}", v, debug_list(axes));
    }
    seen[v] = true;
  }
  const BlockLayout& src = *source_.spec().layout;
  inverse_axes_.resize(d);
  for (std::size_t i = 0; i < d; ++i) {
    const auto k = static_cast<std::size_t>(axes[i]);
    axes_.push_back(static_cast<std::uint8_t>(k));
    inverse_axes_[k] = static_cast<std::uint8_t>(i);
    shape_[i] = source_.shape()[k];
    layout_.block_shape[i] = src.block_shape[k];
    layout_.block_shape_tag[i] = src.block_shape_tag[k];
  }
  if (d > 0 && axes[d - 1] != d - 1 && src.stored_block_shape.empty())
    layout_.stored_block_shape = src.block_shape;
}

void PermuteAxes::read_data(Region region, std::span<std::byte> out, ReadContext& ctx) const {
  const Dtype& dtype = source_.dtype();
  const std::uint64_t itemsize = dtype.itemsize();
  storage::check_read_request(region, shape_.span(), dtype, out);
  const DimDyn extents = region_extents(region);
  const DimDyn out_strides = storage::contiguous_strides(extents.span(), itemsize);
  if (read_data_strided(region, out.data(), out_strides.span(), ctx)) return;
  RegionVec src;
  for (auto i : inverse_axes_)
    src.push_back(region[i]);
  codec::TmpBuf scratch = ctx.pool().get(out.size(), dtype.alignment());
  source_.read_data(src.span(), scratch.span(), ctx);
  const DimDyn src_extents = region_extents(src.span());
  const DimDyn scratch_strides = storage::contiguous_strides(src_extents.span(), itemsize);
  DimDyn permuted;
  for (auto k : axes_)
    permuted.push_back(scratch_strides[k]);
  nd_copy(scratch.data(), out.data(), extents.span(), permuted.span(), out_strides.span(),
          itemsize);
}

bool PermuteAxes::read_data_strided(Region region, std::byte* out,
                                    std::span<const std::uint64_t> out_strides,
                                    ReadContext& ctx) const {
  // Source axis k is output axis inverse_axes_[k]: the source writes the
  // transposed layout itself.
  RegionVec src;
  DimDyn src_out_strides;
  for (auto i : inverse_axes_) {
    src.push_back(region[i]);
    src_out_strides.push_back(out_strides[i]);
  }
  return source_.read_data_strided(src.span(), out, src_out_strides.span(), ctx);
}

std::optional<storage::SourceCells> PermuteAxes::source_cells() const {
  if (source_.as_compact() == nullptr) return std::nullopt;
  DimDyn cells;
  for (auto b : layout_.block_shape)
    cells.push_back(std::max<std::uint32_t>(b, 1));
  return storage::SourceCells{cells};
}

bool PermuteAxes::map_down(const storage::MappedBox& box,
                           std::vector<storage::MappedBox>& out) const {
  storage::MappedBox* passed = storage::pass_on(box, source_, out);
  if (passed == nullptr) return false;
  storage::MappedBox& down = *passed;
  for (std::size_t j = 0; j < axes_.size(); ++j)
    down.start[axes_[j]] = box.start[j];
  for (storage::MappedLoop& loop : down.loops)
    if (loop.axis >= 0) loop.axis = static_cast<std::int8_t>(axes_[loop.axis]);
  return true;
}

}  // namespace nuv::ops::shape_ops
