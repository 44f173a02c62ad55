// Repeat: one read of the covering source range, written as at most three
// runs, each with a zero-stride axis.
#include "nuv/ops/shape_ops/repeat.hpp"

#include "nuv/storage/index_map.hpp"

#include "nuv/shape/nd_copy.hpp"
#include "nuv/util/checked.hpp"

namespace nuv::ops::shape_ops {

// Shows each element along one axis several times in a row while the source is read only once per
// request. The constructor lengthens the axis and scales its block extent. read_data divides the
// requested range by the repeat count, reads the covering source items into scratch, and spreads
// them into a partial first run, whole runs and a partial last run. map_down expresses the same
// division as loops that stay in place on the source.
Repeat::Repeat(ArrayStorageAny source, std::uint64_t repeats, std::uint64_t axis)
    : ShapeView(std::move(source)), repeats_(repeats) {
  const std::uint64_t extent = lengthened_extent("repeat", shape_.span(), repeats, axis);
  axis_ = static_cast<std::size_t>(axis);
  shape_[axis_] = extent;
  const std::uint32_t b = layout_.block_shape[axis_];
  // A block of 4 repeated 3 times becomes 12, so it still covers whole runs. A product past 32
  // bits saturates, and the result is then held between 1 and the new extent.
  const auto p = checked_mul(b, saturate_u32(repeats));
  const std::uint32_t per_block =
      !p || *p > 0xffffffffu ? 0xffffffffu : static_cast<std::uint32_t>(*p);
  layout_.block_shape[axis_] =
      std::max<std::uint32_t>(1, std::min(saturate_u32(extent), per_block));
  if (layout_.block_shape_tag[axis_] == BlockShapeTag::Any && b == 1) {
    layout_.block_shape_tag[axis_] = BlockShapeTag::MultipleOf;
  }
}

void Repeat::read_data(Region region, std::span<std::byte> out, ReadContext& ctx) const {
  const Dtype& dtype = source_.dtype();
  const std::uint64_t itemsize = dtype.itemsize();
  if (storage::check_read_request(region, shape_.span(), dtype, out) == 0) return;
  const std::uint64_t r = repeats_, a = region[axis_].start, b = region[axis_].end;
  // With r = 3 and range [4, 11), source items [1, 4) are read: d = 3, first_skip = 1 and last_len
  // = 2, giving runs of 2, 3 and 2. Empty requests have already returned, so hi - 1 cannot wrap.
  const std::uint64_t lo = a / r, hi = ceil_div(b, r), d = hi - lo;
  const std::uint64_t first_skip = a - lo * r, last_len = b - (hi - 1) * r;
  RegionVec src(region);
  src[axis_] = {lo, hi};
  const DimDyn extents = region_extents(region);
  DimDyn box = extents;
  box[axis_] = d;
  codec::TmpBuf scratch = scratch_for_box(ctx, box.span(), dtype);
  source_.read_data(src.span(), scratch.span(), ctx);
  const DimDyn scratch_strides = storage::contiguous_strides(box.span(), itemsize);
  const DimDyn out_strides = storage::contiguous_strides(extents.span(), itemsize);
  const std::uint64_t out_step = out_strides[axis_];

  // Scratch items i0..i1 along the axis, each written to positions c0..c1 of its run.
  const auto copy = [&](std::uint64_t i0, std::uint64_t i1, std::uint64_t c0, std::uint64_t c1) {
    if (i0 == i1 || c0 == c1) return;
    DimDyn run_extents = extents, run_src = scratch_strides, run_dst = out_strides;
    run_extents[axis_] = i1 - i0;
    run_extents.insert(axis_ + 1, c1 - c0);
    // Stride 0 on the added axis rereads the same scratch item for each position of its run.
    run_src.insert(axis_ + 1, 0);
    run_dst[axis_] = r * out_step;
    run_dst.insert(axis_ + 1, out_step);
    // The output position is taken in the whole view and then made relative to a. In the example
    // above the three copies start at offsets 0, 2 and 5.
    nd_copy(scratch.data() + i0 * scratch_strides[axis_],
            out.data() + ((lo + i0) * r + c0 - a) * out_step, run_extents.span(), run_src.span(),
            run_dst.span(), itemsize);
  };
  // Both trims fall on the same item here, so they must be applied in one copy; separate first and
  // last copies would write outside the request.
  if (d == 1) {
    copy(0, 1, first_skip, last_len);
    return;
  }
  std::uint64_t first = 0;
  if (first_skip != 0) {
    copy(0, 1, first_skip, r);
    first = 1;
  }
  // A last run that is complete joins the whole runs; only a shorter one gets its own copy.
  const std::uint64_t whole_end = last_len < r ? d - 1 : d;
  if (whole_end > first) copy(first, whole_end, 0, r);
  if (last_len < r) copy(d - 1, d, 0, last_len);
}

bool Repeat::map_down(const storage::MappedBox& box, std::vector<storage::MappedBox>& out) const {
  // Splitting a loop into groups and positions within them can add one loop, so a box already at
  // the limit is refused.
  if (!storage::mappable(source_) || box.loops.size() == storage::kMaxMappedLoops) return false;
  const std::uint64_t r = repeats_;
  // Runs within one source position, and whole groups of r positions: an
  // outer loop over the source, an inner one that stays in place.
  return storage::for_each_axis_run(
      box, axis_, true, [&](const storage::MappedBox& nest, const storage::AxisRun& run) {
        storage::split_periodic(
            nest, run, r,
            [&](storage::MappedBox sub, std::uint64_t first, std::optional<std::size_t> outer) {
              sub.node = &source_;
              sub.start[axis_] = static_cast<std::int64_t>(first / r);
              // With an outer loop, the last loop walks within a group and stays on one source
              // element, while the outer one advances one element per group. Otherwise the whole
              // run lies within one group, and its loop, if there is one, stays in place.
              if (outer) {
                storage::MappedLoop& inner = sub.loops.back();
                storage::stay_in_place(inner);
                sub.loops[*outer].step = 1;
              } else if (run.loop >= 0) {
                storage::stay_in_place(sub.loops[run.loop]);
              }
              sub.remapped = true;
              out.push_back(std::move(sub));
            });
      });
}

}  // namespace nuv::ops::shape_ops
