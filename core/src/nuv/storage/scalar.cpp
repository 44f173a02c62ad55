// Constant storage: the value repeated into every read.
#include "nuv/storage/scalar.hpp"

namespace nuv::storage {

namespace {
// Keeps the bytes of one item and answers a read by repeating them over the output, so the region
// matters only for its check and its item count. The axis count is checked before the shape is
// built, and the spec is derived from shape and dtype, which therefore have to be initialised
// before it. The item size then picks the fill.
DimDyn checked_shape(std::span<const std::uint64_t> shape) {
  check_ndim(shape.size());
  return DimDyn(shape);
}

// With N known at compile time each copy has a fixed size, and memcpy asks no alignment of `out`.
template <std::size_t N>
void fill_items(std::byte* out, std::uint64_t count, const std::byte* value) {
  for (std::uint64_t i = 0; i < count; ++i)
    std::memcpy(out + i * N, value, N);
}
}  // namespace

Scalar::Scalar(DtypeScalarKind kind, std::span<const std::byte> value,
               std::span<const std::uint64_t> shape)
    : dtype_(Dtype::scalar(kind)),
      shape_(checked_shape(shape)),
      spec_(default_leaf_spec(shape_.span(), dtype_)) {
  if (value.size() != dtype_.itemsize())
    contract_violation("Scalar: value size differs from dtype");
  std::memcpy(value_.data(), value.data(), value.size());
}

void Scalar::read_data(Region region, std::span<std::byte> out, ReadContext&) const {
  const std::uint64_t n = check_read_request(region, shape_.span(), dtype_, out);
  switch (dtype_.itemsize()) {
    case 1:
      // An empty span may hold a null pointer, which memset must not be given even for zero bytes.
      if (!out.empty()) std::memset(out.data(), static_cast<int>(value_[0]), out.size());
      break;
    case 2:
      fill_items<2>(out.data(), n, value_.data());
      break;
    case 4:
      fill_items<4>(out.data(), n, value_.data());
      break;
    case 8:
      fill_items<8>(out.data(), n, value_.data());
      break;
    case 16:
      fill_items<16>(out.data(), n, value_.data());
      break;
    default:
      contract_violation("Scalar: unexpected item size");
  }
}

}  // namespace nuv::storage
