// Element types: 14 scalar kinds, structs of named fields, inner shapes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nuv/util/arrayvec.hpp"

namespace nuv {

enum class DtypeScalarKind : std::uint8_t {
  I8 = 0,
  I16,
  I32,
  I64,
  U8,
  U16,
  U32,
  U64,
  F16,
  F32,
  F64,
  ComplexF32,
  ComplexF64,
  Bool,
};
inline constexpr int kScalarKindCount = 14;

struct ScalarKindInfo {
  std::uint16_t itemsize;
  std::uint16_t alignment;
  std::string_view text;   // "Complex<f32>"
  std::string_view debug;  // "ComplexF32"
};
const ScalarKindInfo& scalar_kind_info(DtypeScalarKind kind);

inline constexpr std::uint64_t kMaxAlignment = 32768;

// A non-zero power of two no larger than 32768.
class Alignment {
 public:
  // Throws InvalidArgument "invalid alignment {}: ...".
  static Alignment of(std::uint64_t value);
  static bool valid(std::uint64_t value) {
    return value != 0 && value <= kMaxAlignment && (value & (value - 1)) == 0;
  }
  std::uint16_t value() const { return value_; }
  friend bool operator==(Alignment, Alignment) = default;

 private:
  explicit Alignment(std::uint16_t v) : value_(v) {}
  std::uint16_t value_;
};

struct DtypeField;

class Dtype {
 public:
  using InnerShape = ArrayVec<std::uint16_t, 4>;
  static constexpr std::size_t kMaxInnerDims = 4;

  // The plain dtype of a scalar kind: natural size and alignment, no inner shape.
  static Dtype scalar(DtypeScalarKind kind);
  // Throws InvalidArgument with the layout messages; item size 0 is refused.
  static Dtype new_struct(std::vector<DtypeField> fields, std::span<const std::uint16_t> shape,
                          std::uint16_t itemsize, Alignment alignment);
  // Replaces the inner shape and rescales the item size; throws
  // InvalidArgument and leaves *this unchanged on failure.
  void set_shape(std::span<const std::uint16_t> shape);
  // The same element with another alignment (a non-plain scalar when the
  // alignment differs from the kind's natural one); for layouts that outside
  // descriptions may carry.
  Dtype with_alignment(Alignment alignment) const;

  bool is_struct() const { return fields_ != nullptr; }
  // Contract: !is_struct().
  DtypeScalarKind scalar_kind() const { return kind_; }
  std::span<const DtypeField> fields() const;
  bool aligned() const { return aligned_; }
  const InnerShape& shape() const { return shape_; }
  std::uint16_t itemsize() const { return itemsize_; }
  std::uint16_t alignment() const { return alignment_; }
  // Size of one inner item: itemsize / product(shape).
  std::uint16_t element_size() const;
  // The scalar kind when this is exactly that kind's plain dtype.
  std::optional<DtypeScalarKind> plain_kind() const;

  // "f64" for a plain scalar, the debug form otherwise.
  std::string text() const;
  // Dtype::Scalar { scalar: F32, shape: [2], itemsize: 8, alignment: 4 }
  std::string debug() const;

  friend bool operator==(const Dtype& a, const Dtype& b);

 private:
  Dtype() = default;
  DtypeScalarKind kind_ = DtypeScalarKind::U8;
  bool aligned_ = false;
  std::shared_ptr<const std::vector<DtypeField>> fields_;  // immutable, so shared on copy
  InnerShape shape_;
  std::uint16_t itemsize_ = 0;
  std::uint16_t alignment_ = 1;
};

struct DtypeField {
  std::string name;
  std::uint16_t offset;
  Dtype dtype;
};

inline std::span<const DtypeField> Dtype::fields() const {
  if (!fields_) return {};
  return {fields_->data(), fields_->size()};
}

}  // namespace nuv
