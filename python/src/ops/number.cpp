// Python numbers to core numbers, through the scalar conversion of operands.
#include "ops/number.hpp"

#include "ops/operand.hpp"

namespace nuv::py {

ops::cmp::Number number_from_any(PyObject* obj) {
  const ScalarValue value = scalar_from_any(obj);
  switch (value.category) {
    case ScalarCategory::Bool:
      return value.integer != 0;
    case ScalarCategory::Unsigned:
      return value.integer;
    case ScalarCategory::Signed:
      return static_cast<std::int64_t>(value.integer);
    case ScalarCategory::Float:
      return value.real;
    case ScalarCategory::Complex:
      return Complex<double>{value.real, value.imag};
  }
  contract_violation("unknown scalar category");
}

}  // namespace nuv::py
