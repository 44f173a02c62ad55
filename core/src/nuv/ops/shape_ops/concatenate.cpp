// Concatenate: input checks with the running length, and reads split into
// the inputs a region overlaps.
#include "nuv/ops/shape_ops/concatenate.hpp"

#include "nuv/storage/index_map.hpp"

#include <algorithm>
#include <optional>

#include "nuv/ops/shape_ops/join_layout.hpp"
#include "nuv/shape/nd_copy.hpp"
#include "nuv/util/checked.hpp"

namespace nuv::ops::shape_ops {

// Joins arrays end to end along one axis without copying them until a read. The constructor
// compares each input with the first and adds up the lengths, leaving in axis_ends_ the running
// end of each input. read_data and map_down both search those ends for the input that holds a
// position, then subtract the previous end to get the position within that input. Inputs keep
// their given order, so the ends never decrease, which both searches need.
Concatenate::Concatenate(std::vector<ArrayStorageAny> arrays, std::uint64_t axis)
    : arrays_(std::move(arrays)) {
  if (arrays_.empty()) raise(ErrorKind::InvalidShapeOperation, "cannot concatenate zero arrays");
  const ArrayStorageAny& first = arrays_.front();
  const std::size_t n = first.ndim();
  if (axis >= n) {
    raise(ErrorKind::InvalidShapeOperation, "concat axis {} out of bounds for arrays with ndim {}",
          axis, n);
  }
  axis_ = static_cast<std::size_t>(axis);
  shape_ = first.dim();
  // Restarts the joined length as a running sum; the shape comparison below skips this axis.
  shape_[axis_] = 0;
  axis_ends_.reserve(arrays_.size());
  for (const ArrayStorageAny& input : arrays_) {
    const auto s = input.shape();
    bool same = s.size() == n;
    // `same` also guards the indexing: an input with a different number of axes never enters the
    // loop.
    for (std::size_t k = 0; same && k < n; ++k)
      same = k == axis_ || s[k] == shape_[k];
    if (!same) {
      raise(ErrorKind::InvalidShapeOperation, "cannot stack arrays of different shapes: {} != {}",
            shape_text(shape_.span()), shape_text(s));
    }
    if (!(input.dtype() == first.dtype())) {
      raise(ErrorKind::UnsupportedDtype, "cannot stack arrays of different dtypes: {} != {}",
            first.dtype().text(), input.dtype().text());
    }
    const auto sum = checked_add(shape_[axis_], s[axis_]);
    if (!sum) {
      raise(ErrorKind::InvalidShapeOperation,
            "cannot concatenate: the length along axis {} exceeds u64", axis_);
    }
    shape_[axis_] = *sum;
    // Lengths 3, 0 and 2 give ends 3, 3 and 5; an empty input repeats the end before it.
    axis_ends_.push_back(*sum);
  }
  layout_ = join_layout(first, shape_.span(), axis_, JoinKind::Concatenate);
}

void Concatenate::read_data(Region region, std::span<std::byte> out, ReadContext& ctx) const {
  const Dtype& dtype = arrays_.front().dtype();
  const std::uint64_t itemsize = dtype.itemsize();
  if (storage::check_read_request(region, shape_.span(), dtype, out) == 0) return;
  const std::uint64_t start = region[axis_].start, end = region[axis_].end;
  const DimDyn extents = region_extents(region);
  const DimDyn out_strides = storage::contiguous_strides(extents.span(), itemsize);
  // With one position along every axis before the joined one, each input's part is a single
  // unbroken stretch of the output and can be read straight into it. Otherwise its rows are
  // separated by those of other inputs, so it goes through scratch. Joining on axis 0 is direct
  // for any region.
  bool direct = true;
  for (std::size_t k = 0; k < axis_; ++k)
    direct = direct && extents[k] == 1;
  std::optional<codec::TmpBuf> scratch;
  if (!direct) scratch.emplace(ctx.pool().get(0, dtype.alignment()));

  // The first input whose end lies past the region's start.
  std::size_t first = 0;
  // Both branches find the same index. With ends 3, 3 and 5 and start 3 it is 2, passing over the
  // empty input.
  if (axis_ends_.size() < 32) {
    while (first < axis_ends_.size() && axis_ends_[first] <= start)
      ++first;
  } else {
    first = static_cast<std::size_t>(std::upper_bound(axis_ends_.begin(), axis_ends_.end(), start) -
                                     axis_ends_.begin());
  }
  RegionVec part(region);
  for (std::size_t i = first; i < arrays_.size(); ++i) {
    const std::uint64_t lo = i == 0 ? 0 : axis_ends_[i - 1], hi = axis_ends_[i];
    if (lo >= end) break;
    const std::uint64_t s = std::max(lo, start), e = std::min(hi, end);
    // Range in the input's own coordinates. For ends 3 and 5 and a region 2..5, input 0 reads 2..3
    // into offset 0 and input 1 reads 0..2 into offset 1 along the axis.
    part[axis_] = {s - lo, e - lo};
    DimDyn part_extents = extents;
    part_extents[axis_] = e - s;
    // Inside the checked output buffer, so neither product overflows.
    const std::uint64_t bytes = region_nitems(part.span()) * itemsize;
    std::byte* dst = out.data() + (s - start) * out_strides[axis_];
    if (direct) {
      arrays_[i].read_data(part.span(), {dst, static_cast<std::size_t>(bytes)}, ctx);
      continue;
    }
    scratch->resize(bytes);
    arrays_[i].read_data(part.span(), scratch->span(), ctx);
    const DimDyn part_strides = storage::contiguous_strides(part_extents.span(), itemsize);
    // The part is packed by its own extents but written with the whole region's strides, which
    // leaves room for the other inputs' rows.
    nd_copy(scratch->data(), dst, part_extents.span(), part_strides.span(), out_strides.span(),
            itemsize);
  }
}

bool Concatenate::map_down(const storage::MappedBox& box,
                           std::vector<storage::MappedBox>& out) const {
  if (!storage::mappable(arrays_.front())) return false;
  return storage::for_each_axis_run(
      box, axis_, false, [&](const storage::MappedBox& nest, const storage::AxisRun& run) {
        // Pieces are cut at axis_ends_, so each lies in one input and `first` is enough to find
        // it.
        storage::for_each_run_piece(
            nest, run, axis_ends_, [&](storage::MappedBox sub, std::uint64_t first, std::uint64_t) {
              const auto i = static_cast<std::size_t>(
                  std::upper_bound(axis_ends_.begin(), axis_ends_.end(), first) -
                  axis_ends_.begin());
              // Points into arrays_, so the mapped box must not outlive this object.
              sub.node = &arrays_[i];
              sub.start[axis_] =
                  static_cast<std::int64_t>(first - (i == 0 ? 0 : axis_ends_[i - 1]));
              sub.remapped = true;
              out.push_back(std::move(sub));
            });
      });
}

}  // namespace nuv::ops::shape_ops
