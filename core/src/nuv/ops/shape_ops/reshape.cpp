// Reshape: layout derivation by stride pairing; reads are planned over the
// source's block order (read/remap_scatter).
#include "nuv/ops/shape_ops/reshape.hpp"

#include "nuv/read/remap_scatter.hpp"
#include "nuv/util/checked.hpp"

namespace nuv::ops::shape_ops {

Reshape::Reshape(ArrayStorageAny source, std::span<const std::uint64_t> new_shape)
    : ShapeView(std::move(source)) {
  check_ndim(new_shape.size());
  const auto old_shape = source_.shape();
  const auto old_count = try_product(old_shape);
  if (!old_count) {
    raise(ErrorKind::InvalidShapeOperation,
          "cannot reshape array of shape {}: its element count exceeds u64", shape_text(old_shape));
  }
  const auto new_count = try_product(new_shape);
  if (!new_count || *new_count != *old_count) {
    raise(ErrorKind::InvalidShapeOperation, "cannot reshape array of shape {} into shape {}",
          shape_text(old_shape), shape_text(new_shape));
  }
  const BlockLayout& src = *source_.spec().layout;
  const DimDyn old_strides = element_strides(old_shape);
  const DimDyn new_strides = element_strides(new_shape);
  shape_ = DimDyn(new_shape);
  layout_ = {};
  std::size_t cursor = 0;
  for (std::size_t j = 0; j < new_shape.size(); ++j) {
    std::size_t k = cursor;
    while (k < old_shape.size() && old_strides[k] != new_strides[j])
      ++k;
    cursor = k;  // not advanced past k: a following length-1 axis pairs with it too
    if (k < old_shape.size()) {
      layout_.block_shape.push_back(
          std::max<std::uint32_t>(1, std::min(saturate_u32(new_shape[j]), src.block_shape[k])));
      BlockShapeTag tag = src.block_shape_tag[k];
      if (tag == BlockShapeTag::Fixed && old_shape[k] != new_shape[j]) {
        tag = BlockShapeTag::MultipleOf;
      }
      layout_.block_shape_tag.push_back(tag);
    } else {
      layout_.block_shape.push_back(1);
      layout_.block_shape_tag.push_back(BlockShapeTag::Any);
    }
  }
}

void Reshape::read_data(Region region, std::span<std::byte> out, ReadContext& ctx) const {
  const std::uint64_t itemsize = source_.dtype().itemsize();
  if (storage::check_read_request(region, shape_.span(), source_.dtype(), out) == 0) return;
  const DimDyn out_strides = storage::contiguous_strides(region_extents(region).span(), itemsize);
  read::read_reshape(*this, region, out.data(), out_strides.span(), ctx);
}

std::optional<storage::SourceCells> Reshape::source_cells() const {
  const auto old_shape = source_.shape();
  if (source_.as_compact() == nullptr || shape_.empty() || old_shape.empty()) return std::nullopt;
  // Items in one row of source blocks, and in one row of this shape.
  std::uint64_t block_row = std::max<std::uint32_t>(source_.block_shape()[0], 1);
  std::uint64_t row = 1;
  for (std::size_t k = 1; k < old_shape.size(); ++k)
    block_row = checked_mul(block_row, old_shape[k]).value_or(UINT64_MAX);
  for (std::size_t k = 1; k < shape_.size(); ++k)
    row = checked_mul(row, shape_[k]).value_or(UINT64_MAX);
  if (row == 0) return std::nullopt;
  DimDyn cells = shape_;
  cells[0] =
      std::clamp<std::uint64_t>(ceil_div(block_row, row), 1, std::max<std::uint64_t>(shape_[0], 1));
  // A read that cuts rows short goes through the source one row at a time.
  return storage::SourceCells{cells, true};
}

}  // namespace nuv::ops::shape_ops
