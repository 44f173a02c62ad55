// Reshape: layout derivation by stride pairing, and the plain read of runs of
// the source. A planned read walks the source in its own block order instead.
#include "nuv/ops/shape_ops/reshape.hpp"

#include "nuv/shape/iter/nd.hpp"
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
  if (shape_.empty() || source_.ndim() == 0) {
    // One element on either side.
    source_.read_data(storage::full_region(source_.shape()).span(), out, ctx);
    return;
  }
  // The region's rows from the first axis after which every axis is whole
  // are runs of consecutive elements, each a few row-major boxes of the source.
  std::size_t m = shape_.size() - 1;
  std::uint64_t run = region[m].len();
  while (m > 0 && region[m] == IndexRange{0, shape_[m]}) {
    --m;
    run *= region[m].len();
  }
  const DimDyn strides = element_strides(shape_.span());
  DimDyn begin, end;
  for (std::size_t j = 0; j < m; ++j) {
    begin.push_back(region[j].start);
    end.push_back(region[j].end);
  }
  std::byte* dst = out.data();
  NdIter rows(begin.span(), end.span());
  while (rows.next()) {
    std::uint64_t first = region[m].start * strides[m];
    for (std::size_t j = 0; j < m; ++j)
      first += rows.index()[j] * strides[j];
    for_each_linear_box(source_.shape(), first, run, [&](Region box, std::uint64_t at) {
      const std::uint64_t bytes = storage::region_nitems(box) * itemsize;
      source_.read_data(box, {dst + (at - first) * itemsize, bytes}, ctx);
    });
    dst += run * itemsize;
  }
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
