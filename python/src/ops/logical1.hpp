// The floating-point tests is_nan, is_finite and is_infinite, as module
// functions and Array methods.
#pragma once

#include "util/ref.hpp"

namespace nuv::py {

// Bodies: a new lazy bool Array testing each element of `array`.
Ref is_nan(PyObject* array);
Ref is_finite(PyObject* array);
Ref is_infinite(PyObject* array);

// Module functions, in registration order.
extern PyMethodDef is_finite_def;
extern PyMethodDef is_infinite_def;
extern PyMethodDef is_nan_def;

// Array methods is_nan, is_finite, is_infinite.
extern PyMethodDef array_is_nan_def;
extern PyMethodDef array_is_finite_def;
extern PyMethodDef array_is_infinite_def;

}  // namespace nuv::py
