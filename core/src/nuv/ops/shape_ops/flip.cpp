// Flip: axis checks, and reads of the mirrored box placed back to front.
#include "nuv/ops/shape_ops/flip.hpp"

#include "nuv/storage/index_map.hpp"

#include "nuv/shape/iter/nd.hpp"
#include "nuv/shape/nd_copy.hpp"

namespace nuv::ops::shape_ops {

Flip::Flip(ArrayStorageAny source, std::span<const std::uint64_t> axes)
    : ShapeView(std::move(source)) {
  const std::size_t n = shape_.size();
  reversed_.resize(n, false);
  for (auto a : axes) {
    if (a >= n) {
      raise(ErrorKind::InvalidShapeOperation,
            "flip axis {} is out of bounds for array with ndim {}", a, n);
    }
    if (reversed_[a]) raise(ErrorKind::InvalidShapeOperation, "duplicate axis {} in flip", a);
    reversed_[a] = true;
  }
  for (std::size_t k = 0; k < n; ++k) {
    if (reversed_[k]) axes_.push_back(static_cast<std::uint8_t>(k));
  }
}

void Flip::read_data(Region region, std::span<std::byte> out, ReadContext& ctx) const {
  const Dtype& dtype = source_.dtype();
  const std::uint64_t itemsize = dtype.itemsize();
  if (storage::check_read_request(region, shape_.span(), dtype, out) == 0) return;
  const std::size_t n = region.size();
  RegionVec src(region);
  for (auto a : axes_)
    src[a] = {shape_[a] - region[a].end, shape_[a] - region[a].start};
  const DimDyn extents = region_extents(region);
  codec::TmpBuf scratch = scratch_for_box(ctx, extents.span(), dtype);
  source_.read_data(src.span(), scratch.span(), ctx);

  const DimDyn strides = storage::contiguous_strides(extents.span(), itemsize);
  DimDyn iter_box, copy_box;
  std::uint64_t base = 0;
  for (std::size_t k = 0; k < n; ++k) {
    iter_box.push_back(reversed_[k] ? extents[k] : 1);
    copy_box.push_back(reversed_[k] ? 1 : extents[k]);
    if (reversed_[k]) base += (extents[k] - 1) * strides[k];
  }
  DimDyn zeros;
  zeros.resize(n);
  NdIter it(zeros.span(), iter_box.span());
  while (it.next()) {
    std::uint64_t off = 0;
    for (auto a : axes_)
      off += it.index()[a] * strides[a];
    nd_copy(scratch.data() + off, out.data() + (base - off), copy_box.span(), strides.span(),
            strides.span(), itemsize);
  }
}

bool Flip::map_down(const storage::MappedBox& box, std::vector<storage::MappedBox>& out) const {
  storage::MappedBox* passed = storage::pass_on(box, source_, out);
  if (passed == nullptr) return false;
  storage::MappedBox& down = *passed;
  for (const std::size_t k : axes_)
    down.start[k] = static_cast<std::int64_t>(shape_[k]) - 1 - box.start[k];
  for (storage::MappedLoop& loop : down.loops)
    if (loop.axis >= 0 && reversed_[loop.axis]) loop.step = -loop.step;
  down.remapped = down.remapped || !axes_.empty();
  return true;
}

}  // namespace nuv::ops::shape_ops
