// Roll: shift normalisation, and reads of one or two source segments.
#include "nuv/ops/shape_ops/roll.hpp"

#include "nuv/storage/index_map.hpp"

#include "nuv/shape/nd_copy.hpp"

namespace nuv::ops::shape_ops {

// Turns a cyclic shift into source reads: output position i holds source position i - shift,
// wrapped round by the axis length. The constructor reduces the shift below that length once, and
// read_data and map_down rely on this for unsigned subtractions that stay in range. A request on
// one side of the shift becomes a single source read straight into the output, while one that
// straddles it is read as two pieces through scratch memory.
std::uint64_t normalize_shift(std::int64_t shift, std::uint64_t length) {
  if (length == 0) return 0;
  if (shift >= 0) return static_cast<std::uint64_t>(shift) % length;
  // Magnitude in unsigned arithmetic, so INT64_MIN and lengths of 2^63 and
  // more need no special case.
  const std::uint64_t r = (0 - static_cast<std::uint64_t>(shift)) % length;
  // A negative shift becomes the equal forward one: -3 on length 10 gives r = 3 and returns 7. A
  // whole multiple must return 0, not length.
  return r == 0 ? 0 : length - r;
}

Roll::Roll(ArrayStorageAny source, std::int64_t shift, std::uint64_t axis)
    : ShapeView(std::move(source)) {
  if (axis >= shape_.size()) {
    raise(ErrorKind::InvalidShapeOperation, "roll axis {} is out of bounds for array with ndim {}",
          axis, shape_.size());
  }
  axis_ = static_cast<std::size_t>(axis);
  shift_ = normalize_shift(shift, shape_[axis_]);
}

void Roll::read_data(Region region, std::span<std::byte> out, ReadContext& ctx) const {
  const Dtype& dtype = source_.dtype();
  const std::uint64_t itemsize = dtype.itemsize();
  storage::check_read_request(region, shape_.span(), dtype, out);
  const std::uint64_t u = region[axis_].start, v = region[axis_].end, t = shift_;
  const std::uint64_t length = shape_[axis_];
  RegionVec src(region);
  // All requested positions wrap, or none do. A shift of 0 takes this path with the region
  // unchanged.
  if (!(u < t && t < v)) {
    src[axis_] = t <= u ? IndexRange{u - t, v - t} : IndexRange{u + length - t, v + length - t};
    source_.read_data(src.span(), out, ctx);
    return;
  }
  // Length 10, shift 3, request 1..5: source 8..10 goes to output offset 0 and source 0..2 to
  // offset 2.
  const DimDyn extents = region_extents(region);
  const DimDyn out_strides = storage::contiguous_strides(extents.span(), itemsize);
  // Output u..t comes from the source's tail, output t..v from its head.
  const struct {
    IndexRange source;
    std::uint64_t offset;
  } segments[] = {{{u + length - t, length}, 0}, {{0, v - t}, t - u}};
  for (const auto& segment : segments) {
    src[axis_] = segment.source;
    DimDyn box = extents;
    box[axis_] = segment.source.len();
    codec::TmpBuf scratch = scratch_for_box(ctx, box.span(), dtype);
    source_.read_data(src.span(), scratch.span(), ctx);
    const DimDyn box_strides = storage::contiguous_strides(box.span(), itemsize);
    nd_copy(scratch.data(), out.data() + segment.offset * out_strides[axis_], box.span(),
            box_strides.span(), out_strides.span(), itemsize);
  }
}

bool Roll::map_down(const storage::MappedBox& box, std::vector<storage::MappedBox>& out) const {
  if (!storage::mappable(source_)) return false;
  // Cutting at the shift leaves no piece with positions on both sides of it, so the first position
  // decides the wrap for the whole piece.
  const std::uint64_t length = shape_[axis_], cuts[] = {shift_};
  // Positions below the shift come from the source's tail, the rest from its head.
  return storage::for_each_axis_run(
      box, axis_, false, [&](const storage::MappedBox& nest, const storage::AxisRun& run) {
        storage::for_each_run_piece(
            nest, run, cuts, [&](storage::MappedBox sub, std::uint64_t first, std::uint64_t) {
              sub.node = &source_;
              const std::uint64_t from = first >= shift_ ? first - shift_ : first + length - shift_;
              sub.start[axis_] = static_cast<std::int64_t>(from);
              sub.remapped = true;
              out.push_back(std::move(sub));
            });
      });
}

}  // namespace nuv::ops::shape_ops
