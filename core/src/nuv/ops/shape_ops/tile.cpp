// Tile: one source read per request at most one period long, replicated by a
// zero-stride axis.
#include "nuv/ops/shape_ops/tile.hpp"

#include "nuv/storage/index_map.hpp"

#include "nuv/shape/nd_copy.hpp"

namespace nuv::ops::shape_ops {

Tile::Tile(ArrayStorageAny source, std::uint64_t repeats, std::uint64_t axis)
    : ShapeView(std::move(source)) {
  const std::uint64_t extent = lengthened_extent("tile", shape_.span(), repeats, axis);
  axis_ = static_cast<std::size_t>(axis);
  repeats_ = repeats;
  shape_[axis_] = extent;
  layout_.block_shape[axis_] = std::max<std::uint32_t>(1, saturate_u32(extent));
  layout_.block_shape_tag[axis_] = BlockShapeTag::Any;
}

void Tile::read_data(Region region, std::span<std::byte> out, ReadContext& ctx) const {
  const Dtype& dtype = source_.dtype();
  const std::uint64_t itemsize = dtype.itemsize();
  if (storage::check_read_request(region, shape_.span(), dtype, out) == 0) return;
  const std::uint64_t period = source_.shape()[axis_];
  const std::uint64_t a = region[axis_].start, n = region[axis_].len(), s = a % period;
  RegionVec src(region);
  if (s + n <= period) {
    src[axis_] = {s, s + n};
    source_.read_data(src.span(), out, ctx);
    return;
  }
  const DimDyn extents = region_extents(region);
  const DimDyn out_strides = storage::contiguous_strides(extents.span(), itemsize);
  const std::uint64_t out_step = out_strides[axis_];
  // Copies `len` items along the axis from scratch position `from` to output
  // position `to`; the other axes whole.
  const auto copy_run = [&](const std::byte* scratch, const DimDyn& scratch_strides,
                            std::uint64_t from, std::uint64_t len, std::uint64_t to) {
    DimDyn box = extents;
    box[axis_] = len;
    nd_copy(scratch + from * scratch_strides[axis_], out.data() + to * out_step, box.span(),
            scratch_strides.span(), out_strides.span(), itemsize);
  };
  if (n <= period) {
    // Wraps once: the period's tail, then its head.
    const IndexRange pieces[] = {{s, period}, {0, n - (period - s)}};
    std::uint64_t to = 0;
    for (const IndexRange piece : pieces) {
      src[axis_] = piece;
      DimDyn box = extents;
      box[axis_] = piece.len();
      codec::TmpBuf scratch = scratch_for_box(ctx, box.span(), dtype);
      source_.read_data(src.span(), scratch.span(), ctx);
      copy_run(scratch.data(), storage::contiguous_strides(box.span(), itemsize), 0, piece.len(),
               to);
      to += piece.len();
    }
    return;
  }
  src[axis_] = {0, period};
  DimDyn box = extents;
  box[axis_] = period;
  codec::TmpBuf scratch = scratch_for_box(ctx, box.span(), dtype);
  source_.read_data(src.span(), scratch.span(), ctx);
  const DimDyn scratch_strides = storage::contiguous_strides(box.span(), itemsize);
  const std::uint64_t head = period - s;
  copy_run(scratch.data(), scratch_strides, s, head, 0);
  const std::uint64_t rest = n - head, full = rest / period, tail = rest % period;
  if (full > 0) {
    // The axis split in two: `full` periods (source stride 0) of `period` items.
    DimDyn split_extents = extents, split_src = scratch_strides, split_dst = out_strides;
    split_extents[axis_] = period;
    split_extents.insert(axis_, full);
    split_src.insert(axis_, 0);
    split_dst.insert(axis_, period * out_step);
    nd_copy(scratch.data(), out.data() + head * out_step, split_extents.span(), split_src.span(),
            split_dst.span(), itemsize);
  }
  if (tail > 0) copy_run(scratch.data(), scratch_strides, 0, tail, head + full * period);
}

bool Tile::map_down(const storage::MappedBox& box, std::vector<storage::MappedBox>& out) const {
  if (!storage::mappable(source_) || box.loops.size() == storage::kMaxMappedLoops) return false;
  const std::uint64_t length = source_.shape()[axis_];
  // Runs within one copy of the source, and whole copies: an outer loop that
  // comes back to the same positions, an inner one along the source.
  return storage::for_each_axis_run(
      box, axis_, true, [&](const storage::MappedBox& nest, const storage::AxisRun& run) {
        storage::split_periodic(
            nest, run, length,
            [&](storage::MappedBox sub, std::uint64_t first, std::optional<std::size_t> outer) {
              sub.node = &source_;
              sub.start[axis_] = static_cast<std::int64_t>(first % length);
              if (outer) storage::stay_in_place(sub.loops[*outer]);
              sub.remapped = true;
              out.push_back(std::move(sub));
            });
      });
}

}  // namespace nuv::ops::shape_ops
