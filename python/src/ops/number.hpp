// Numbers beside the operands (clamp limits, isclose tolerances) in their core
// form.
#pragma once

#include <utility>

#include "nuv/ops/cmp/number.hpp"
#include "util/error.hpp"

namespace nuv::py {

// A Python bool, int, float or complex, or a NumPy scalar, in its own
// category. TypeError "expected a scalar value" for anything else,
// OverflowError for an int beyond 64 bits.
ops::cmp::Number number_from_any(PyObject* obj);

}  // namespace nuv::py
