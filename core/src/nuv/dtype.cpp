// Scalar table, struct layout rules, inner-shape changes, equality and text forms.
#include "nuv/dtype.hpp"

#include <array>

#include <fmt/format.h>

namespace nuv {

namespace {

// Describes element types: scalars take size, alignment and names from this table, while structs
// are accepted only if their field offsets form a packed or an aligned layout. The table is
// indexed by the numeric value of the scalar kind, so its rows must stay in the enum's order. An
// inner shape multiplies the element, and itemsize covers the whole inner array. Sizes are
// computed in 64 bits and checked before being narrowed to 16.
constexpr std::array<ScalarKindInfo, kScalarKindCount> kInfo{{
    {1, 1, "i8", "I8"},
    {2, 2, "i16", "I16"},
    {4, 4, "i32", "I32"},
    {8, 8, "i64", "I64"},
    {1, 1, "u8", "U8"},
    {2, 2, "u16", "U16"},
    {4, 4, "u32", "U32"},
    {8, 8, "u64", "U64"},
    {2, 2, "f16", "F16"},
    {4, 4, "f32", "F32"},
    {8, 8, "f64", "F64"},
    {8, 4, "Complex<f32>", "ComplexF32"},
    {16, 8, "Complex<f64>", "ComplexF64"},
    {1, 1, "bool", "Bool"},
}};

// Also the largest itemsize that 16 bits can hold, which set_shape() relies on before its cast.
constexpr std::uint64_t kMaxShapeProduct = 65535;

// Product of the inner extents with the shape checks shared by new_struct and set_shape.
std::uint64_t checked_inner_product(std::span<const std::uint16_t> shape) {
  if (shape.size() > Dtype::kMaxInnerDims) {
    raise(ErrorKind::InvalidArgument,
          "Dtype shape length exceeds the maximum supported dim number {}", Dtype::kMaxInnerDims);
  }
  std::uint64_t product = 1;
  for (auto e : shape) {
    product *= e;
    // Checking after each factor keeps the product far from 64-bit overflow. An empty shape gives
    // 1. A zero extent leaves the product at 0 and is refused after the loop, unless earlier
    // extents already passed the limit.
    if (product > kMaxShapeProduct) throw Error(ErrorKind::InvalidArgument, "Dtype shape overflow");
  }
  if (product == 0) throw Error(ErrorKind::InvalidArgument, "Dtype shape has zero elements");
  return product;
}

std::uint64_t round_up(std::uint64_t v, std::uint64_t a) {
  // Expects a non-zero a: rounding 5 up to a multiple of 4 gives 8 / 4 * 4 = 8, and a value
  // already on a multiple stays.
  return (v + a - 1) / a * a;
}

bool aligned_layout(const std::vector<DtypeField>& fields, std::uint64_t element_size,
                    std::uint64_t alignment) {
  std::uint64_t end = 0;
  for (const auto& f : fields) {
    // Each field must sit at the first offset its alignment allows, with no extra gap. A u8
    // followed by a u32 needs offsets 0 and 4.
    if (f.offset != round_up(end, f.dtype.alignment())) return false;
    end = std::uint64_t{f.offset} + f.dtype.itemsize();
  }
  // Tail padding counts: a u32 followed by a u8 ends at 5, so with alignment 4 the element must be
  // 8 bytes.
  return round_up(end, alignment) == element_size;
}

// Fields must follow each other without gaps: a u8 and a u32 sit at 0 and 1 and make an element of
// 5 bytes.
bool packed_layout(const std::vector<DtypeField>& fields, std::uint64_t element_size) {
  std::uint64_t sum = 0;
  for (const auto& f : fields) {
    if (f.offset != sum) return false;
    sum += f.dtype.itemsize();
  }
  return sum == element_size;
}

}  // namespace

const ScalarKindInfo& scalar_kind_info(DtypeScalarKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  // Kinds from outside (archives, NumPy) are checked where they enter.
  if (index >= kInfo.size()) contract_violation("unknown scalar kind");
  return kInfo[index];
}

Alignment Alignment::of(std::uint64_t value) {
  if (!valid(value)) {
    raise(ErrorKind::InvalidArgument,
          "invalid alignment {}: must be a non-zero power of two, and less than or equal to 32768",
          value);
  }
  return Alignment(static_cast<std::uint16_t>(value));
}

Dtype Dtype::scalar(DtypeScalarKind kind) {
  Dtype d;
  const auto& info = scalar_kind_info(kind);
  d.kind_ = kind;
  d.itemsize_ = info.itemsize;
  d.alignment_ = info.alignment;
  return d;
}

Dtype Dtype::new_struct(std::vector<DtypeField> fields, std::span<const std::uint16_t> shape,
                        std::uint16_t itemsize, Alignment alignment) {
  const std::uint64_t product = checked_inner_product(shape);
  // A zero-byte element cannot be stored, shuffled or tuned: refuse it here.
  if (itemsize == 0) throw Error(ErrorKind::InvalidArgument, "Dtype itemsize must be at least 1");
  if (itemsize % product != 0) {
    throw Error(ErrorKind::InvalidArgument,
                "Dtype itemsize is not a multiple of the shape product");
  }
  // Offsets are checked against one element, not the whole inner array: itemsize 24 with shape {3}
  // leaves 8 bytes for the fields.
  const std::uint64_t element_size = itemsize / product;
  std::uint64_t max_field_alignment = 1;
  for (const auto& f : fields) {
    max_field_alignment = std::max<std::uint64_t>(max_field_alignment, f.dtype.alignment());
  }
  bool aligned;
  // Tried before the packed form, so a struct whose fields all have alignment 1, where both
  // layouts coincide, is marked aligned. A struct without fields fits neither, since its element
  // size is at least 1.
  if (alignment.value() == max_field_alignment &&
      aligned_layout(fields, element_size, alignment.value())) {
    aligned = true;
  } else if (alignment.value() == 1 && packed_layout(fields, element_size)) {
    aligned = false;
  } else {
    throw Error(ErrorKind::InvalidArgument,
                "field offsets are not in a valid packed or aligned layout");
  }
  Dtype d;
  d.aligned_ = aligned;
  // The field list is immutable and held by a shared pointer, so copies of a Dtype share it
  // instead of duplicating nested fields.
  d.fields_ = std::make_shared<const std::vector<DtypeField>>(std::move(fields));
  d.shape_ = InnerShape(shape);
  d.itemsize_ = itemsize;
  d.alignment_ = alignment.value();
  return d;
}

std::uint16_t Dtype::element_size() const {
  std::uint64_t product = 1;
  for (auto e : shape_)
    product *= e;
  return static_cast<std::uint16_t>(itemsize_ / product);
}

// Replaces the inner shape while keeping the element, and rescales itemsize to match. The checks
// come before the members are assigned, so a refused shape leaves the type as it was.
void Dtype::set_shape(std::span<const std::uint16_t> shape) {
  const std::uint64_t product = checked_inner_product(shape);
  std::uint64_t current = 1;
  for (auto e : shape_)
    current *= e;
  if (itemsize_ % current != 0) {
    contract_violation("assertion failed: self.itemsize().is_multiple_of(current_shape_size)");
  }
  // Dividing first recovers the element size: going from {3} at 24 bytes to {2, 2} gives 24 / 3 *
  // 4 = 32.
  const std::uint64_t new_itemsize = itemsize_ / current * product;
  if (new_itemsize > kMaxShapeProduct)
    throw Error(ErrorKind::InvalidArgument, "Dtype shape overflow");
  shape_ = InnerShape(shape);
  itemsize_ = static_cast<std::uint16_t>(new_itemsize);
}

Dtype Dtype::with_alignment(Alignment alignment) const {
  Dtype d = *this;
  // Only the stated alignment changes; itemsize and field offsets stay. A scalar given an
  // alignment other than its table value is no longer plain, so text() prints its long form.
  d.alignment_ = alignment.value();
  return d;
}

std::optional<DtypeScalarKind> Dtype::plain_kind() const {
  // A kind is returned only when nothing beyond it needs saying: no fields, no inner shape, and
  // the table's own size and alignment.
  if (is_struct() || !shape_.empty()) return std::nullopt;
  const auto& info = scalar_kind_info(kind_);
  if (itemsize_ != info.itemsize || alignment_ != info.alignment) return std::nullopt;
  return kind_;
}

std::string Dtype::text() const {
  if (auto kind = plain_kind()) return std::string(scalar_kind_info(*kind).text);
  return debug();
}

std::string Dtype::debug() const {
  std::string first;
  if (is_struct()) {
    first = "fields: " + debug_list(*fields_, [](const DtypeField& f) {
              return fmt::format("({}, {}, {})", debug_quote(f.name), f.offset, f.dtype.debug());
            });
  } else {
    first = fmt::format("scalar: {}", scalar_kind_info(kind_).debug);
  }
  return fmt::format("Dtype::Scalar {{ {}, shape: {}, itemsize: {}, alignment: {} }}", first,
                     debug_list(shape_), itemsize_, alignment_);
}

bool operator==(const Dtype& a, const Dtype& b) {
  // Compares the cheap members first. Field types are compared recursively, so nested structs must
  // match in names, offsets and order as well; the packed or aligned mark is not compared.
  if (a.itemsize_ != b.itemsize_ || a.alignment_ != b.alignment_ || !(a.shape_ == b.shape_)) {
    return false;
  }
  if (a.is_struct() != b.is_struct()) return false;
  if (!a.is_struct()) return a.kind_ == b.kind_;
  const auto fa = a.fields();
  const auto fb = b.fields();
  if (fa.size() != fb.size()) return false;
  for (std::size_t i = 0; i < fa.size(); ++i) {
    if (fa[i].name != fb[i].name || fa[i].offset != fb[i].offset || !(fa[i].dtype == fb[i].dtype)) {
      return false;
    }
  }
  return true;
}

}  // namespace nuv
