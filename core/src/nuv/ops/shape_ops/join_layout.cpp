// Join layouts: keep whole blocks and layouts a write would store well;
// widen slivers and narrow stacks of large blocks to about the default block.
#include "nuv/ops/shape_ops/join_layout.hpp"

#include <algorithm>
#include <optional>

#include "nuv/util/checked.hpp"
#include "nuv/util/cpu_cache.hpp"

namespace nuv::ops::shape_ops {

namespace {

using storage::BlockShapeTag;

// Bytes of the block a write with `params` left unset would choose for an
// array of `shape`; nothing where tuning refuses the layout (extents whose
// product passes 64 bits), which is then kept as it is.
std::optional<std::uint64_t> written_block_bytes(storage::ArrayParams params,
                                                 std::span<const std::uint64_t> shape,
                                                 const Dtype& dtype) {
  try {
    params.tune(shape, dtype, cpu_cache::cache_sizes().l1, storage::ArrayParams::BlockLimit::Allow);
  } catch (const Error&) {
    return std::nullopt;
  }
  return storage::block_bytes(*params.block_shape, dtype.itemsize());
}

}  // namespace

storage::BlockLayout join_layout(const storage::ArrayStorageAny& first_input,
                                 std::span<const std::uint64_t> joined_shape, std::size_t axis,
                                 JoinKind kind) {
  const storage::ArraySpec first = first_input.spec();
  const Dtype& dtype = first_input.dtype();
  storage::BlockLayout layout = *first.layout;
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

  // What a write with default params would make of this layout (it takes
  // the layout and the first input's block size), against nuv's own choice
  // for the joined shape. Within a quarter and twice of it the layout stays,
  // and so do the reads that follow it (a batch of items stored one per
  // block reads in chunks of a few items).
  storage::ArrayParams inherited;
  inherited.block_shape = layout.block_shape;
  inherited.block_shape_tag = layout.block_shape_tag;
  inherited.block_size = first.block_size();
  const auto written = written_block_bytes(inherited, joined_shape, dtype);
  const auto target = written_block_bytes({}, joined_shape, dtype);
  if (!written || !target || (*written >= *target / 4 && *written / 2 <= *target)) return layout;

  std::uint64_t across = itemsize;
  for (std::size_t k = 0; k < layout.block_shape.size(); ++k) {
    if (k == axis) continue;
    const auto next = checked_mul(across, layout.block_shape[k]);
    if (!next) return layout;
    across = *next;
  }
  const std::uint64_t length = std::max<std::uint64_t>(joined_shape[axis], 1);
  const std::uint64_t least = kind == JoinKind::Concatenate ? along : 1;
  const std::uint64_t extent = std::clamp<std::uint64_t>(*target / across, least, length);
  layout.block_shape[axis] =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(extent, UINT32_MAX));
  // Fixed, so that the write does not choose the axis again from a source's
  // block size (a stored block's bytes) and pass the default again.
  layout.block_shape_tag[axis] = BlockShapeTag::Fixed;
  return layout;
}

}  // namespace nuv::ops::shape_ops
