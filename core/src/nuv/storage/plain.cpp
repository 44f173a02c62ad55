// Plain views: construction checks and the strided read.
#include "nuv/storage/plain.hpp"

#include "nuv/shape/nd_copy.hpp"

namespace nuv::storage {

namespace {
// Presents strided memory it does not copy as a readable array. The constructor validates the view
// and derives a default spec for it, and read_data copies a requested region out into a packed
// buffer. The validator hands its dtype back so that it can run inside the initializer of the
// spec, before anything is derived from the shape.
const Dtype& checked_view(std::span<const std::uint64_t> shape,
                          std::span<const std::uint64_t> strides, const std::byte* data,
                          const Dtype& dtype) {
  check_ndim(shape.size());
  if (strides.size() != shape.size()) {
    raise(ErrorKind::InvalidArgument, "Strides length {} does not match number of dimensions {}",
          strides.size(), shape.size());
  }
  const std::uint64_t a = dtype.alignment();
  // A start and strides that are all multiples of the alignment put every element on an aligned
  // address. With alignment 8, strides (80, 4) are refused.
  bool aligned = reinterpret_cast<std::uintptr_t>(data) % a == 0;
  for (auto s : strides)
    aligned = aligned && s % a == 0;
  if (!aligned) {
    raise(ErrorKind::InvalidArgument,
          "Data pointer or strides are not aligned to required alignment {}", a);
  }
  return dtype;
}
}  // namespace

// The spec's initializer reads dtype_, so dtype_ must stay declared before spec_; the parameter
// has been moved from by then.
Plain::Plain(std::shared_ptr<const void> owner, const std::byte* data,
             std::span<const std::uint64_t> shape, std::span<const std::uint64_t> strides,
             Dtype dtype)
    : dtype_(std::move(dtype)),
      owner_(std::move(owner)),
      spec_(default_leaf_spec(shape, checked_view(shape, strides, data, dtype_))),
      data_(data),
      shape_(shape),
      strides_(strides) {}

void Plain::read_data(Region region, std::span<std::byte> out, ReadContext&) const {
  // An empty region copies nothing; its start may lie past the memory.
  if (check_read_request(region, shape_.span(), dtype_, out) == 0) return;
  DimDyn extents;
  const std::byte* src = data_;
  for (std::size_t k = 0; k < region.size(); ++k) {
    extents.push_back(region[k].len());
    // Strides count bytes: with strides (80, 8), a region starting at (2, 3) begins 184 bytes into
    // the data.
    src += region[k].start * strides_[k];
  }
  const DimDyn dst_strides = contiguous_strides(extents.span(), dtype_.itemsize());
  nd_copy(src, out.data(), extents.span(), strides_.span(), dst_strides.span(), dtype_.itemsize());
}

}  // namespace nuv::storage
