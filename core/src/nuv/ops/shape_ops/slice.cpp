// Slice: bound resolution, the derived layout, and forwarded or strided reads.
#include "nuv/ops/shape_ops/slice.hpp"

#include "nuv/storage/index_map.hpp"

#include "nuv/shape/iter/nd.hpp"
#include "nuv/shape/nd_copy.hpp"
#include "nuv/util/checked.hpp"

namespace nuv::ops::shape_ops {

namespace {
// A bound counted from the end when negative; nothing when outside 0..=length.
std::optional<std::uint64_t> resolve_bound(std::int64_t bound, std::uint64_t length) {
  if (bound >= 0) {
    const auto b = static_cast<std::uint64_t>(bound);
    return b <= length ? std::optional(b) : std::nullopt;
  }
  // |bound| without overflowing at INT64_MIN.
  const std::uint64_t back = 0 - static_cast<std::uint64_t>(bound);
  return back <= length ? std::optional(length - back) : std::nullopt;
}
}  // namespace

// A missing bound means the axis's own edge. A given bound outside the axis raises instead of
// being clamped: on length 10, start -3 becomes 7, while -11 is an error. Equal bounds pass and
// give an empty slice.
DimSlice::Resolved DimSlice::resolve(std::uint64_t length) const {
  std::uint64_t s = 0, e = length;
  if (start) {
    const auto r = resolve_bound(*start, length);
    if (!r) {
      raise(ErrorKind::InvalidIndex, "slice {} {} is out of bounds for axis with size {}", "start",
            *start, length);
    }
    s = *r;
  }
  if (end) {
    const auto r = resolve_bound(*end, length);
    if (!r) {
      raise(ErrorKind::InvalidIndex, "slice {} {} is out of bounds for axis with size {}", "end",
            *end, length);
    }
    e = *r;
  }
  if (e < s) raise(ErrorKind::InvalidIndex, "slice start {} must be <= end {}", s, e);
  // Must come before the cast, which would turn a negative step into a huge one; the constructor
  // also divides by the result.
  if (step < 1) {
    raise(ErrorKind::InvalidIndex, "slice step {} is not supported (must be >= 1)", step);
  }
  return {s, e, static_cast<std::uint64_t>(step)};
}

Slice::Slice(ArrayStorageAny source, std::span<const DimSlice> slices)
    : ShapeView(std::move(source)) {
  const std::size_t n = source_.ndim();
  if (slices.size() != n) {
    raise(ErrorKind::InvalidIndex, "slice has {} items but array has {} dims", slices.size(), n);
  }
  for (std::size_t i = 0; i < n; ++i)
    slices_.push_back(slices[i].resolve(shape_[i]));
  for (std::size_t i = 0; i < n; ++i) {
    const auto& s = slices_[i];
    // Rounded up because a last partial step still yields its first element: 1..9 by 3 spans 8
    // positions and keeps three, 1, 4 and 7.
    const std::uint64_t length = ceil_div(s.end - s.start, s.step);
    // An axis that keeps its length keeps its block length. Otherwise the block is capped at the
    // new length, saturated first so that a length past 32 bits is not cut to a small one, and
    // held at 1 or more for an empty slice.
    if (length != shape_[i]) {
      layout_.block_shape[i] =
          std::max<std::uint32_t>(1, std::min(layout_.block_shape[i], saturate_u32(length)));
    }
    shape_[i] = length;
    unit_step_ = unit_step_ && s.step == 1;
  }
}

void Slice::read_data(Region region, std::span<std::byte> out, ReadContext& ctx) const {
  // With unit steps the slice is a plain offset, so the source fills the output directly. The
  // region is checked against the sliced shape first, as positions past the slice can still lie
  // inside the source.
  if (unit_step_) {
    storage::check_region(region, shape_.span());
    RegionVec shifted;
    for (std::size_t i = 0; i < region.size(); ++i)
      shifted.push_back({slices_[i].start + region[i].start, slices_[i].start + region[i].end});
    source_.read_data(shifted.span(), out, ctx);
    return;
  }
  const Dtype& dtype = source_.dtype();
  const std::uint64_t itemsize = dtype.itemsize();
  storage::check_read_request(region, shape_.span(), dtype, out);
  const std::size_t n = region.size();
  const DimDyn extents = region_extents(region);
  // Each source read takes unit-step axes whole and stepped axes one position at a time. Extents 4
  // and 3 with only the second stepped give inner_box 4, 1 and iter_box 1, 3, hence three reads.
  DimDyn inner_box, iter_box;
  for (std::size_t i = 0; i < n; ++i) {
    const bool unit = slices_[i].step == 1;
    inner_box.push_back(unit ? extents[i] : 1);
    iter_box.push_back(unit ? 1 : extents[i]);
  }
  codec::TmpBuf scratch = scratch_for_box(ctx, inner_box.span(), dtype);
  const DimDyn scratch_strides = storage::contiguous_strides(inner_box.span(), itemsize);
  const DimDyn out_strides = storage::contiguous_strides(extents.span(), itemsize);
  DimDyn zeros;
  zeros.resize(n);
  NdIter it(zeros.span(), iter_box.span());
  RegionVec src;
  src.resize(n);
  while (it.next()) {
    const DimDyn& k = it.index();
    std::uint64_t dst = 0;
    // Unit-step axes add nothing to dst: iter_box holds them at index 0, and the copy below covers
    // their full extent.
    for (std::size_t i = 0; i < n; ++i) {
      const auto& s = slices_[i];
      if (s.step == 1) {
        src[i] = {s.start + region[i].start, s.start + region[i].end};
      } else {
        // A position inside the source axis, so it fits.
        const std::uint64_t p = s.start + s.step * (region[i].start + k[i]);
        src[i] = {p, p + 1};
        dst += k[i] * out_strides[i];
      }
    }
    source_.read_data(src.span(), scratch.span(), ctx);
    nd_copy(scratch.data(), out.data() + dst, inner_box.span(), scratch_strides.span(),
            out_strides.span(), itemsize);
  }
}

bool Slice::map_down(const storage::MappedBox& box, std::vector<storage::MappedBox>& out) const {
  storage::MappedBox* passed = storage::pass_on(box, source_, out);
  if (passed == nullptr) return false;
  storage::MappedBox& down = *passed;
  // Slice position p is source position start + p * step, so a box start is scaled and offset,
  // while a loop's step is only scaled.
  for (std::size_t k = 0; k < slices_.size(); ++k) {
    down.start[k] = static_cast<std::int64_t>(slices_[k].start) +
                    box.start[k] * static_cast<std::int64_t>(slices_[k].step);
  }
  // A negative axis number has no entry in slices_, so that loop is left as it is.
  for (storage::MappedLoop& loop : down.loops)
    if (loop.axis >= 0) loop.step *= static_cast<std::int64_t>(slices_[loop.axis].step);
  down.remapped = down.remapped || !unit_step_;
  return true;
}

}  // namespace nuv::ops::shape_ops
