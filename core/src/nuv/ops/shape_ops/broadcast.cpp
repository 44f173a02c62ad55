// Broadcast: construction, the one-read expanding copy and operand broadcasting.
#include "nuv/ops/shape_ops/broadcast.hpp"

#include "nuv/storage/index_map.hpp"

#include <algorithm>
#include <vector>

#include "nuv/ops/shape_ops/insert_axis.hpp"
#include "nuv/shape/nd_copy.hpp"
#include "nuv/util/checked.hpp"

namespace nuv::ops::shape_ops {

// Shows a source array under a larger shape by repeating its length-1 axes, holding no elements of
// its own. The constructor notes in broadcast_axes_ which axes changed, and the reads,
// repeated_axes and map_down all go by those flags; identity_ stays true if none did, and reads
// are then forwarded. A read asks the source once for the single position behind each repeated
// axis and spreads it while copying. The free functions prepare operands: broadcast_shapes finds
// the common shape, and broadcast_operand wraps an array in the views needed to reach it.
Broadcast::Broadcast(ArrayStorageAny source, std::span<const std::uint64_t> new_shape)
    : ShapeView(std::move(source)) {
  const std::size_t d = source_.ndim();
  if (new_shape.size() != d) {
    raise(ErrorKind::InvalidShapeOperation, "broadcast new_shape has {} dims but array has {} dims",
          new_shape.size(), d);
  }
  for (std::size_t i = 0; i < d; ++i) {
    const std::uint64_t s = shape_[i], t = new_shape[i];
    const bool enlarged = t != s;
    if (enlarged && s != 1) {
      raise(ErrorKind::InvalidShapeOperation, "cannot broadcast dim {} from length {} to length {}",
            i, s, t);
    }
    broadcast_axes_.push_back(enlarged);
    if (enlarged) {
      identity_ = false;
      shape_[i] = t;
      // A length of 1 may also become 0, so the block extent is held at 1 or more; lengths beyond
      // 32 bits saturate.
      layout_.block_shape[i] = std::max<std::uint32_t>(1, saturate_u32(t));
      layout_.block_shape_tag[i] = BlockShapeTag::Any;
    }
  }
  if (identity_) return;
  layout_.from_broadcast = true;
  // One value repeated everywhere: the source's blocks (of one item) say
  // nothing about this shape, and compacting in blocks that small made
  // archives thousands of times larger than the values need.
  if (try_product(source_.shape()) == std::uint64_t{1}) {
    const storage::ArraySpecOwned tuned =
        storage::default_leaf_spec(shape_.span(), source_.dtype());
    // spec() hands out a pointer to these settings, so they are copied out of the local `tuned`
    // and live as long as the view. The codec itself remains the source's.
    own_codec_ = std::make_unique<storage::CodecSpec>(tuned.codec_spec());
    own_codec_->codec = source_.spec().codec();
    layout_.block_shape = tuned.layout().block_shape;
    layout_.block_shape_tag = tuned.layout().block_shape_tag;
  }
}

void Broadcast::read_data(Region region, std::span<std::byte> out, ReadContext& ctx) const {
  if (identity_) {
    source_.read_data(region, out, ctx);
    return;
  }
  const Dtype& dtype = source_.dtype();
  // Checked against the enlarged shape before the axes collapse to {0, 1}, after which an
  // out-of-range request could no longer be noticed.
  storage::check_read_request(region, shape_.span(), dtype, out);
  RegionVec inner(region);
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (broadcast_axes_[i]) inner[i] = {0, 1};
  }
  const DimDyn inner_extents = region_extents(inner.span());
  const DimDyn extents = region_extents(region);
  // A region one position long along every enlarged axis is the source's own.
  if (inner_extents == extents) {
    source_.read_data(inner.span(), out, ctx);
    return;
  }
  codec::TmpBuf scratch = scratch_for_box(ctx, inner_extents.span(), dtype);
  source_.read_data(inner.span(), scratch.span(), ctx);
  DimDyn src_strides = storage::contiguous_strides(inner_extents.span(), dtype.itemsize());
  for (std::size_t i = 0; i < src_strides.size(); ++i) {
    // Stride 0 rereads the same bytes along a repeated axis. For (3, 1) read as (3, 4) with 8-byte
    // items, source strides (8, 8) become (8, 0) and the output's are (32, 8): three items read,
    // twelve written.
    if (broadcast_axes_[i]) src_strides[i] = 0;
  }
  const DimDyn dst_strides = storage::contiguous_strides(extents.span(), dtype.itemsize());
  nd_copy(scratch.data(), out.data(), extents.span(), src_strides.span(), dst_strides.span(),
          dtype.itemsize());
}

storage::AxisFlags Broadcast::repeated_axes() const {
  storage::AxisFlags repeated = source_.repeated_axes();
  if (identity_) return repeated;
  // The source may return an empty list of flags, so it is padded with false before being indexed.
  repeated.resize(broadcast_axes_.size(), false);
  for (std::size_t k = 0; k < broadcast_axes_.size(); ++k)
    repeated[k] = repeated[k] || broadcast_axes_[k];
  return repeated;
}

DimDyn broadcast_shapes(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b) {
  const std::size_t n = std::max(a.size(), b.size());
  DimDyn out;
  out.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    // i counts from the last axis.
    const std::uint64_t x = i < a.size() ? a[a.size() - 1 - i] : 1;
    const std::uint64_t y = i < b.size() ? b[b.size() - 1 - i] : 1;
    std::uint64_t r;
    // Covers length 0 too: 0 against 1 gives 0, while 0 against 3 raises. Shapes (4, 1, 3) and (5,
    // 1) give (4, 5, 3).
    if (x == y || y == 1) {
      r = x;
    } else if (x == 1) {
      r = y;
    } else {
      raise(ErrorKind::InvalidShapeOperation, "operands could not be broadcast together");
    }
    out[n - 1 - i] = r;
  }
  return out;
}

ArrayStorageAny broadcast_operand(ArrayStorageAny source, std::span<const std::uint64_t> target) {
  if (std::ranges::equal(source.shape(), target)) return source;
  const std::size_t d = source.ndim();
  // With more axes than the target, the constructor raises.
  if (d >= target.size()) return storage::make_any<Broadcast>(std::move(source), target);
  // Gap 0 repeated puts every new axis in front: (3) towards (2, 4, 3) first becomes (1, 1, 3).
  const std::vector<std::uint64_t> gaps(target.size() - d, 0);
  ArrayStorageAny inserted = storage::make_any<InsertAxis>(std::move(source), gaps);
  return storage::make_any<Broadcast>(std::move(inserted), target);
}

bool Broadcast::map_down(const storage::MappedBox& box,
                         std::vector<storage::MappedBox>& out) const {
  storage::MappedBox* passed = storage::pass_on(box, source_, out);
  if (passed == nullptr) return false;
  storage::MappedBox& down = *passed;
  for (std::size_t k = 0; k < broadcast_axes_.size(); ++k)
    if (broadcast_axes_[k]) down.start[k] = 0;
  for (storage::MappedLoop& loop : down.loops) {
    if (loop.axis >= 0 && broadcast_axes_[loop.axis]) storage::stay_in_place(loop);
  }
  down.remapped = down.remapped || !identity_;
  return true;
}

}  // namespace nuv::ops::shape_ops
