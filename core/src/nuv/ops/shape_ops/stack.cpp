// Stack: input checks, the layout with the new axis, and one read per input.
#include "nuv/ops/shape_ops/stack.hpp"

#include "nuv/storage/index_map.hpp"

#include <algorithm>
#include <optional>

#include "nuv/ops/shape_ops/join_layout.hpp"
#include "nuv/shape/nd_copy.hpp"

namespace nuv::ops::shape_ops {

// Checks that the inputs agree, then serves requests by splitting them along the new axis: the
// index there picks an array, and the other axes go to that array unchanged. The constructor fixes
// the array list, shape and layout that read_data and map_down rely on. Reading makes one source
// read per requested array, straight into the output or through a single scratch buffer refilled
// for each. Mapping reads nothing and emits boxes that point at the chosen arrays.
Stack::Stack(std::vector<ArrayStorageAny> arrays, std::uint64_t axis) : arrays_(std::move(arrays)) {
  if (arrays_.empty()) raise(ErrorKind::InvalidShapeOperation, "cannot stack zero arrays");
  const ArrayStorageAny& first = arrays_.front();
  for (std::size_t i = 1; i < arrays_.size(); ++i) {
    const ArrayStorageAny& input = arrays_[i];
    if (!(input.dim() == first.dim())) {
      raise(ErrorKind::InvalidShapeOperation, "cannot stack arrays of different shapes: {} != {}",
            shape_text(first.shape()), shape_text(input.shape()));
    }
    if (!(input.dtype() == first.dtype())) {
      raise(ErrorKind::UnsupportedDtype, "cannot stack arrays of different dtypes: {} != {}",
            first.dtype().text(), input.dtype().text());
    }
  }
  const std::size_t n = first.ndim();
  // An axis equal to n is valid and puts the new axis last.
  if (axis > n) {
    raise(ErrorKind::InvalidShapeOperation, "axis out of bounds: axis {} >= array ndim {}", axis,
          n);
  }
  check_ndim(n + 1);
  axis_ = static_cast<std::size_t>(axis);
  shape_ = first.dim();
  shape_.insert(axis_, arrays_.size());
  // Needs shape_ with the new axis already inserted.
  layout_ = join_layout(first, shape_.span(), axis_, JoinKind::Stack);
}

void Stack::read_data(Region region, std::span<std::byte> out, ReadContext& ctx) const {
  const Dtype& dtype = arrays_.front().dtype();
  const std::uint64_t itemsize = dtype.itemsize();
  if (storage::check_read_request(region, shape_.span(), dtype, out) == 0) return;
  const std::uint64_t start = region[axis_].start, count = region[axis_].len();
  RegionVec inner(region);
  {
    // Drop the stack axis from the inner region.
    RegionVec kept;
    for (std::size_t k = 0; k < inner.size(); ++k)
      if (k != axis_) kept.push_back(inner[k]);
    inner = kept;
  }
  const DimDyn inner_extents = region_extents(inner.span());
  // Inside the checked output buffer, so the product fits.
  const std::uint64_t inner_bytes = region_nitems(inner.span()) * itemsize;
  // When no axis before the stack axis is longer than 1, each array's items lie together in the
  // output and can be read there directly.
  bool direct = true;
  for (std::size_t k = 0; k < axis_; ++k)
    direct = direct && shape_[k] <= 1;
  // Distance in bytes between the first items of neighbouring arrays in the output: one item times
  // the requested extents after the stack axis.
  std::uint64_t step = itemsize;
  for (std::size_t k = axis_ + 1; k < region.size(); ++k)
    step *= region[k].len();
  std::optional<codec::TmpBuf> scratch;
  DimDyn src_strides, dst_strides;
  if (!direct) {
    scratch.emplace(ctx.pool().get(inner_bytes, dtype.alignment()));
    src_strides = storage::contiguous_strides(inner_extents.span(), itemsize);
    dst_strides = src_strides;
    // A step on an axis before the stack axis must pass over all count arrays. Four 2 by 3 arrays
    // of 4-byte items stacked at axis 1 have source strides 12 and 4 and output strides 48 and 4,
    // and array k starts at byte 12 * k.
    for (std::size_t k = 0; k < axis_; ++k)
      dst_strides[k] *= count;
  }
  for (std::uint64_t k = 0; k < count; ++k) {
    std::byte* dst = out.data() + k * step;
    const ArrayStorageAny& input = arrays_[start + k];
    if (direct) {
      input.read_data(inner.span(), {dst, static_cast<std::size_t>(inner_bytes)}, ctx);
      continue;
    }
    input.read_data(inner.span(), scratch->span(), ctx);
    nd_copy(scratch->data(), dst, inner_extents.span(), src_strides.span(), dst_strides.span(),
            itemsize);
  }
}

bool Stack::map_down(const storage::MappedBox& box, std::vector<storage::MappedBox>& out) const {
  // Every loop along the axis (the years and the months of a reshape above)
  // is taken an iteration at a time: one nest per array.
  const storage::LoopIndices moving = storage::moving_loops(box, axis_);
  const std::span<const std::size_t> split(moving.data(), moving.size());
  if (!storage::mappable(arrays_.front()) ||
      storage::iterations(box, split) >
          std::max<std::uint64_t>(arrays_.size(), storage::kMostRunSplits)) {
    return false;
  }
  storage::for_each_iteration(box, split, [&](storage::MappedBox sub) {
    // The start on the stack axis is the array number, so it must be read before drop_axis removes
    // that axis.
    sub.node = &arrays_[static_cast<std::size_t>(sub.start[axis_])];
    storage::drop_axis(sub, axis_);
    sub.remapped = true;
    out.push_back(std::move(sub));
  });
  return true;
}

}  // namespace nuv::ops::shape_ops
