// The struct field view.
#include "nuv/ops/sub_dtype.hpp"

#include <cstring>

#include "nuv/util/checked.hpp"

namespace nuv::ops::sub_dtype {

namespace {

// Matches the name exactly and returns a reference into `dtype`'s own field list, so the result is
// valid only as long as that dtype. A dtype with an inner shape is refused before the search.
const DtypeField& find_field(const Dtype& dtype, std::string_view name) {
  if (!dtype.shape().empty()) {
    raise(ErrorKind::UnsupportedDtype,
          "Can only take sub-field of a struct dtype with non-custom shape, but got dtype {}",
          dtype.text());
  }
  for (const DtypeField& field : dtype.fields()) {
    if (field.name == name) return field;
  }
  raise(ErrorKind::UnsupportedDtype, "dtype {} does not have a field named '{}'", dtype.text(),
        name);
}

}  // namespace

// `input_` is declared first and so initialised first; both lookups must go through it because the
// parameter has already been moved from.
SubDtype::SubDtype(storage::ArrayStorageAny input, std::string_view field)
    : input_(std::move(input)),
      field_dtype_(find_field(input_.dtype(), field).dtype),
      offset_(find_field(input_.dtype(), field).offset) {
  // Keeps the copies in read_data inside each element: an 8-byte field at offset 4 needs an
  // element of at least 12 bytes. The sum is widened to 64 bits so that it cannot wrap.
  if (std::uint64_t{offset_} + field_dtype_.itemsize() > input_.dtype().itemsize()) {
    contract_violation("struct field reaches past its element");
  }
}

void SubDtype::read_data(storage::Region region, std::span<std::byte> out,
                         storage::ReadContext& ctx) const {
  const std::uint64_t n = storage::check_read_request(region, shape(), field_dtype_, out);
  if (n == 0) return;
  const Dtype& whole = input_.dtype();
  // The field is no larger than its element, but n elements of the whole
  // struct may still pass 64 bits.
  const auto bytes = checked_mul(n, whole.itemsize());
  if (!bytes) {
    raise(ErrorKind::InvalidBufferSize, "struct read of {} items overflows 64 bits", n);
  }
  codec::TmpBuf buffer = ctx.pool().get(*bytes, whole.alignment());
  // Whole structs are read even for a small field, so the buffer grows with the struct's size, not
  // the field's.
  input_.read_data(region, buffer.span(), ctx);
  const std::size_t stride = whole.itemsize();
  const std::size_t size = field_dtype_.itemsize();
  if (size == 0) return;
  const std::byte* src = buffer.data() + offset_;
  std::byte* dst = out.data();
  // With 12-byte structs and a 4-byte field at offset 8, item 2 is copied from buffer byte 8 + 2 *
  // 12 = 32 to output byte 8.
  for (std::uint64_t i = 0; i < n; ++i) {
    std::memcpy(dst + i * size, src + i * stride, size);
  }
}

storage::ArrayStorageAny make_sub_dtype(storage::ArrayStorageAny input, std::string_view field) {
  return storage::make_any<SubDtype>(std::move(input), field);
}

}  // namespace nuv::ops::sub_dtype
