// Reshape: layout derivation by stride pairing, and reads split into runs
// that the source shares with the new shape.
#include "nuv/ops/shape_ops/reshape.hpp"

#include "nuv/util/checked.hpp"
#include "nuv/util/iter/nd.hpp"
#include "nuv/util/nd_copy.hpp"

namespace nuv::ops::shape_ops {

namespace {
constexpr std::size_t kUnpaired = NDIM_MAX;
}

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
  const Dtype& dtype = source_.dtype();
  const std::uint64_t itemsize = dtype.itemsize();
  if (storage::check_read_request(region, shape_.span(), dtype, out) == 0) return;
  const auto old_shape = source_.shape();
  const std::size_t n_old = old_shape.size(), n_new = shape_.size();
  const DimDyn old_strides = element_strides(old_shape);
  const DimDyn new_strides = element_strides(shape_.span());

  // Stricter than the constructor's pairing: the source axis must hold the
  // whole new axis, and each source axis pairs once.
  ArrayVec<std::size_t, NDIM_MAX> pair_of_new, pair_of_old;
  pair_of_new.resize(n_new, kUnpaired);
  pair_of_old.resize(n_old, kUnpaired);
  std::size_t cursor = 0;
  for (std::size_t j = 0; j < n_new; ++j) {
    std::size_t k = cursor;
    while (k < n_old &&
           !(old_strides[k] == new_strides[j] && shape_[j] != 0 && old_shape[k] >= shape_[j]))
      ++k;
    if (k == n_old) {
      cursor = n_old;
      continue;
    }
    pair_of_new[j] = k;
    pair_of_old[k] = j;
    cursor = k + 1;
  }

  const DimDyn extents = region_extents(region);
  DimDyn inner_box, copy_box, iter_box;
  for (std::size_t k = 0; k < n_old; ++k)
    inner_box.push_back(pair_of_old[k] != kUnpaired ? extents[pair_of_old[k]] : 1);
  for (std::size_t j = 0; j < n_new; ++j) {
    const bool paired = pair_of_new[j] != kUnpaired;
    copy_box.push_back(paired ? extents[j] : 1);
    iter_box.push_back(paired ? 1 : extents[j]);
  }
  codec::TmpBuf scratch = scratch_for_box(ctx, inner_box.span(), dtype);
  const DimDyn scratch_strides = storage::contiguous_strides(copy_box.span(), itemsize);
  const DimDyn out_strides = storage::contiguous_strides(extents.span(), itemsize);

  DimDyn zeros;
  zeros.resize(n_new);
  NdIter it(zeros.span(), iter_box.span());
  RegionVec inner;
  inner.resize(n_old);
  while (it.next()) {
    const DimDyn& c = it.index();
    // Linear position contributed by the unpaired axes; it fits, being below
    // the element count.
    std::uint64_t linear = 0, dst = 0;
    for (std::size_t j = 0; j < n_new; ++j) {
      if (pair_of_new[j] != kUnpaired) continue;
      linear += (region[j].start + c[j]) * new_strides[j];
      dst += c[j] * out_strides[j];
    }
    for (std::size_t k = 0; k < n_old; ++k) {
      if (pair_of_old[k] != kUnpaired) {
        inner[k] = region[pair_of_old[k]];
      } else {
        const std::uint64_t i = (linear / old_strides[k]) % old_shape[k];
        inner[k] = {i, i + 1};
      }
    }
    source_.read_data(inner.span(), scratch.span(), ctx);
    nd_copy(scratch.data(), out.data() + dst, copy_box.span(), scratch_strides.span(),
            out_strides.span(), itemsize);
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
