// Conversion of one Python argument into an operand: an array node, or a
// scalar that remembers its kind and width for type promotion.
#pragma once

#include <cstdint>
#include <variant>

#include "nuv/array.hpp"
#include "util/ref.hpp"

namespace nuv::py {

enum class ScalarCategory : std::uint8_t {
  Bool = 0,
  Unsigned = 1,
  Signed = 2,
  Float = 3,
  Complex = 4
};

// A number: a bool (0 or 1) or an integer's 64 bits (sign-extended for
// signed) in `integer`; a float in `real`; a complex in `real` and `imag`.
struct ScalarValue {
  ScalarCategory category = ScalarCategory::Bool;
  std::uint64_t integer = 0;
  double real = 0.0;
  double imag = 0.0;
};

// Width of the value's type: 0..3 for 8..64 bits; kWeak for a Python number,
// whose width the caller never chose (a bool is always kWeak).
inline constexpr std::uint8_t kWeak = 4;

struct ScalarOperand {
  ScalarValue value;
  std::uint8_t precision = kWeak;
  DimDyn shape;  // empty until broadcasting gives it the operation's shape
};

class Operand {
 public:
  explicit Operand(nuv::Array array) : value_(std::move(array)) {}
  explicit Operand(ScalarOperand scalar) : value_(scalar) {}

  // Any Python value; with `scalar_only` only Python numbers and NumPy scalars.
  static Operand from_any_impl(PyObject* obj, bool scalar_only);
  // The storage node: the array itself, or a constant of the scalar's type.
  storage::ArrayStorageAny into_array() &&;

  const nuv::Array* array() const { return std::get_if<nuv::Array>(&value_); }
  const ScalarOperand* scalar() const { return std::get_if<ScalarOperand>(&value_); }
  ScalarOperand* scalar() { return std::get_if<ScalarOperand>(&value_); }

 private:
  std::variant<nuv::Array, ScalarOperand> value_;
};

// A single number (limits, tolerances): TypeError "expected a scalar value"
// for anything else.
ScalarValue scalar_from_any(PyObject* obj);

}  // namespace nuv::py
