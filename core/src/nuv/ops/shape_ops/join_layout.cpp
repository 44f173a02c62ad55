// Join layouts: keep whole blocks, widen slivers and narrow stacks of large
// blocks to about the default block of the joined array.
#include "nuv/ops/shape_ops/join_layout.hpp"

#include <algorithm>

#include "nuv/util/checked.hpp"
#include "nuv/util/cpu_cache.hpp"

namespace nuv::ops::shape_ops {

namespace {

using storage::BlockShapeTag;

// Bytes of the block nuv chooses for an array of `shape` given no params.
std::uint64_t default_block_bytes(std::span<const std::uint64_t> shape, const Dtype& dtype) {
  storage::ArrayParams params;
  params.tune(shape, dtype, cpu_cache::cache_sizes().l1, storage::ArrayParams::BlockLimit::Allow);
  return storage::block_bytes(*params.block_shape, dtype.itemsize()).value_or(UINT64_MAX);
}

}  // namespace

storage::BlockLayout join_layout(const storage::ArrayStorageAny& first_input,
                                 std::span<const std::uint64_t> joined_shape, std::size_t axis,
                                 JoinKind kind) {
  const storage::BlockLayout& first = *first_input.spec().layout;
  const Dtype& dtype = first_input.dtype();
  storage::BlockLayout layout = first;
  // Blocks nuv chose itself are chosen again for the joined shape when it is
  // written; the joined axis follows them.
  const bool chosen = std::all_of(first.block_shape_tag.begin(), first.block_shape_tag.end(),
                                  [](BlockShapeTag t) { return t == BlockShapeTag::Any; });
  if (kind == JoinKind::Stack) {
    layout.block_shape.insert(axis, 1);
    layout.block_shape_tag.insert(axis, BlockShapeTag::Any);
  }
  const std::uint64_t itemsize = dtype.itemsize();
  if (itemsize == 0) return layout;

  // Stored blocks, or a view wider than one block along the axis, are whole:
  // keeping them keeps a join of parts on their stored blocks. A view one
  // block wide or less may be a sliver cut from wider blocks.
  const std::uint32_t along = layout.block_shape[axis];
  if (kind == JoinKind::Concatenate &&
      (first_input.as_compact() != nullptr || along < first_input.shape()[axis])) {
    return layout;
  }

  std::uint64_t across = itemsize;
  for (std::size_t k = 0; k < layout.block_shape.size(); ++k) {
    if (k == axis) continue;
    const auto next = checked_mul(across, layout.block_shape[k]);
    if (!next) return layout;
    across = *next;
  }
  const std::uint64_t target = default_block_bytes(joined_shape, dtype);
  // At least a quarter of the default block is no sliver.
  if (kind == JoinKind::Concatenate && across * along >= target / 4) return layout;

  const std::uint64_t length = std::max<std::uint64_t>(joined_shape[axis], 1);
  const std::uint64_t least = kind == JoinKind::Concatenate ? along : 1;
  const std::uint64_t extent = std::clamp<std::uint64_t>(target / across, least, length);
  layout.block_shape[axis] =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(extent, UINT32_MAX));
  // Fixed, so that writing the join does not choose the axis again from a
  // source's block size (a stored block's bytes) and grow past the default.
  layout.block_shape_tag[axis] = chosen ? BlockShapeTag::Any : BlockShapeTag::Fixed;
  return layout;
}

}  // namespace nuv::ops::shape_ops
