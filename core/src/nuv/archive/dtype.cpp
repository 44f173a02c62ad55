// Element-type conversion for archives, with the checks a file needs.
#include "nuv/archive/dtype.hpp"

#include <algorithm>

#include "nuv/error.hpp"
#include "nuv/shape/dimension.hpp"

namespace nuv::archive {

// Converts element types to and from their archive message, recursing through struct fields in
// both directions. Writing copies the layout out without checking it, so check_archivable exists
// separately to refuse names and nesting that an archive cannot carry. Reading trusts nothing in
// the message: sizes, shape and alignment are bounded first, then the scalar or struct branch
// checks them against the layout the kind implies. Refusals raised directly here while reading are
// InvalidArchive errors.
v1::Dtype dtype_to_proto(const Dtype& dtype) {
  v1::Dtype out;
  if (dtype.is_struct()) {
    v1::DtypeStruct structure;
    for (const auto& field : dtype.fields()) {
      structure.fields.push_back(
          {field.name, field.offset, std::make_unique<v1::Dtype>(dtype_to_proto(field.dtype))});
    }
    out.kind = std::move(structure);
  } else {
    // The stored code is the enumerator plus one, which keeps it apart from the unspecified code;
    // dtype_from_proto subtracts the one again.
    out.kind = v1::DtypeScalar{static_cast<std::int32_t>(dtype.scalar_kind()) + 1,
                               static_cast<std::int32_t>(v1::Endianness::Little)};
  }
  out.shape.assign(dtype.shape().begin(), dtype.shape().end());
  out.itemsize = dtype.itemsize();
  out.alignment = dtype.alignment();
  return out;
}

namespace {

// Struct levels below `dtype`; a scalar and a struct without fields have none.
unsigned struct_nesting(const Dtype& dtype) {
  unsigned deepest = 0;
  if (dtype.is_struct()) {
    for (const auto& field : dtype.fields()) {
      // Checked inside the recursion so that names at every level are covered, not just the
      // outermost ones.
      require(protobuf::is_utf8(std::as_bytes(std::span(field.name))), ErrorKind::InvalidArgument,
              "dtype field name is not UTF-8 and cannot be archived");
      // A struct of scalars gives 1 + 0 = 1, and a struct holding that struct gives 2.
      deepest = std::max(deepest, 1 + struct_nesting(field.dtype));
    }
  }
  return deepest;
}

}  // namespace

void check_archivable(const Dtype& dtype) {
  const unsigned nesting = struct_nesting(dtype);
  require(nesting <= kMaxStructNesting, ErrorKind::InvalidArgument,
          "struct dtype nested {} levels deep cannot be archived (depth limit {})", nesting,
          kMaxStructNesting);
}

namespace {

// Upper bound for item size, field offsets and shape extents, checked before each is narrowed to
// 16 bits.
constexpr std::uint64_t kMaxU16 = 65535;

[[noreturn]] void invalid(std::string message) {
  throw Error(ErrorKind::InvalidArchive, std::move(message));
}

// Runs a Dtype builder; its refusal is wrapped as "<prefix>: <message>".
template <class F>
auto wrapped(std::string_view prefix, F&& build) {
  // Only the message of the caught error survives; its kind is replaced by InvalidArchive.
  try {
    return build();
  } catch (const Error& e) {
    invalid(fmt::format("{}: {}", prefix, e.message()));
  }
}

}  // namespace

Dtype dtype_from_proto(const v1::Dtype& message) {
  if (!Alignment::valid(message.alignment)) {
    invalid(fmt::format("invalid dtype alignment: {}", message.alignment));
  }
  if (message.itemsize > kMaxU16) {
    invalid(fmt::format("dtype itemsize exceeds maximum supported itemsize: {}", message.itemsize));
  }
  // Must come before the loop below, which pushes into storage with a fixed capacity of NDIM_MAX.
  check_ndim(message.shape.size());
  // Up to 8 entries pass here; Dtype's own limit of 4 is reported below,
  // wrapped, as the layout checks report it.
  ArrayVec<std::uint16_t, NDIM_MAX> shape;
  std::uint64_t product = 1;
  for (auto e : message.shape) {
    if (e > kMaxU16) invalid("dtype shape has too many elements (size overflow)");
    shape.push_back(static_cast<std::uint16_t>(e));
  }
  // The product is at most 65535 before each multiplication, so the next result is at most 65535 *
  // 65535 and cannot overflow 64 bits.
  for (auto e : shape) {
    product *= e;
    if (product > kMaxU16) invalid("dtype shape has too many elements (size overflow)");
  }
  const auto itemsize = static_cast<std::uint16_t>(message.itemsize);
  const Alignment alignment = Alignment::of(message.alignment);

  if (const auto* scalar = std::get_if<v1::DtypeScalar>(&message.kind)) {
    const std::int32_t code = v1::scalar_kind_or_unspecified(scalar->kind);
    if (code == v1::kScalarKindUnspecified) invalid("unknown dtype scalar kind (unspecified)");
    // Undoes the offset added when writing; the unspecified code has to be refused before this.
    const auto kind = static_cast<DtypeScalarKind>(code - 1);
    switch (v1::endianness_or_unspecified(scalar->endianness)) {
      case v1::Endianness::Little:
        break;
      case v1::Endianness::Big:
        invalid("big-endian dtypes are not supported");
      case v1::Endianness::Unspecified:
        invalid("unknown dtype endianness (not little or big)");
    }
    const ScalarKindInfo& info = scalar_kind_info(kind);
    if (message.alignment != info.alignment) {
      invalid(
          fmt::format("dtype alignment {} does not match expected alignment {} for scalar kind {}",
                      message.alignment, info.alignment, info.debug));
    }
    // The item size covers the whole shape: a 4-byte scalar with shape {2, 3} has product 6 and
    // must declare 24. Without a shape the product stays 1.
    const std::uint64_t expected = info.itemsize * product;
    if (message.itemsize != expected) {
      invalid(
          fmt::format("dtype itemsize {} does not match expected itemsize {} for scalar kind {} "
                      "with shape size {}",
                      message.itemsize, expected, info.debug, product));
    }
    Dtype out = Dtype::scalar(kind);
    wrapped("invalid dtype shape", [&] {
      out.set_shape(shape.span());
      return 0;
    });
    return out;
  }
  if (const auto* structure = std::get_if<v1::DtypeStruct>(&message.kind)) {
    std::vector<DtypeField> fields;
    fields.reserve(structure->fields.size());
    for (const auto& field : structure->fields) {
      if (field.offset > kMaxU16)
        invalid("dtype struct field offset exceeds maximum supported offset");
      // The nested message is held by pointer and may be absent, so this precedes the dereference.
      if (!field.dtype) invalid("dtype struct field is missing dtype");
      fields.push_back(
          {field.name, static_cast<std::uint16_t>(field.offset), dtype_from_proto(*field.dtype)});
    }
    // Fields were converted outside this wrapper, so a nested field's error keeps its own text
    // without gaining a prefix per level.
    Dtype out = wrapped("invalid dtype", [&] {
      return Dtype::new_struct(std::move(fields), shape.span(), itemsize, alignment);
    });
    wrapped("invalid dtype shape", [&] {
      out.set_shape(shape.span());
      return 0;
    });
    return out;
  }
  invalid("dtype kind is missing (not a scalar or struct)");
}

}  // namespace nuv::archive
