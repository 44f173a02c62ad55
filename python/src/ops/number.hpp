// Numbers beside the operands (clamp limits, isclose tolerances) in their core
// form, and the core's argument errors raised as the Python exceptions they mean.
#pragma once

#include <utility>

#include "nuv/ops/cmp/number.hpp"
#include "util/error.hpp"

namespace nuv::py {

// A Python bool, int, float or complex, or a NumPy scalar, in its own
// category. TypeError "expected a scalar value" for anything else,
// OverflowError for an int beyond 64 bits.
ops::cmp::Number number_from_any(PyObject* obj);

// Runs `body`, raising the core's ArgumentTypeError as TypeError and its
// ArgumentValueError as ValueError; other errors pass unchanged.
template <class F>
auto raising_argument_errors(F&& body) {
  try {
    return std::forward<F>(body)();
  } catch (const ops::cmp::ArgumentTypeError& error) {
    raise(PyExc_TypeError, std::string_view(error.message()));
  } catch (const ops::cmp::ArgumentValueError& error) {
    raise(PyExc_ValueError, std::string_view(error.message()));
  }
}

}  // namespace nuv::py
