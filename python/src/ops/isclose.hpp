// isclose as a module function.
#pragma once

#include "util/ref.hpp"

namespace nuv::py {

// Body: tolerances first, then the operands, broadcast and dispatched.
Ref isclose(PyObject* a, PyObject* b, PyObject* rtol, PyObject* atol);

extern PyMethodDef isclose_def;

}  // namespace nuv::py
