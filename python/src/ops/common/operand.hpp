// Operands of an operation: one Python argument converted into an array node,
// or a scalar that remembers its kind and width for type promotion, and the
// dispatch protocol over them.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "nuv/array.hpp"
#include "nuv/ops/cmp/number.hpp"
#include "nuv/ops/common/dtype_promote.hpp"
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

// A single number beside the operands (clamp limits, isclose tolerances): a
// Python bool, int, float or complex, or a NumPy scalar, in its own category.
// TypeError "expected a scalar value" for anything else, OverflowError for an
// int beyond 64 bits.
ops::cmp::Number number_from_any(PyObject* obj);

// The dispatch protocol: the operand's rank and precision, the name it carries
// in dispatch errors, and its conversion to an entry's type (a constant of the
// scalar's own type, or the array itself, then the cast rule of astype; an
// array of the target type is passed on unchanged).
ops::common::RankPrecision dispatch_rank(const Operand& operand);
std::string dispatch_type_name(const Operand& operand);
storage::ArrayStorageAny dispatch_convert(Operand&& operand, DtypeScalarKind target);

// The cast rule of astype, Array.astype, compact(dtype=...) and operation
// dispatch: the array itself when its dtype equals `target`, a lazy cast node
// for a pair of the cast table, else TypeError "Unsupported cast from {} to {}"
// (raised as PyErrorSet). Reads nothing.
nuv::Array astype_impl(nuv::Array array, const Dtype& target);
// The element type a `dtype` argument names: anything numpy.dtype accepts,
// except None (TypeError).
Dtype dtype_argument(PyObject* dtype);

}  // namespace nuv::py
