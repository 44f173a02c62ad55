// clamp as a module function and as an Array method.
#pragma once

#include "util/ref.hpp"

namespace nuv::py {

// Body: `min` and `max` are the arguments as given (NULL or None when absent).
// With neither, asarray(array); otherwise a new lazy Array of the array's own
// type with every element limited.
Ref clamp(PyObject* array, PyObject* min, PyObject* max);

extern PyMethodDef clamp_def;
// The method "clamp($self, min=None, max=None)" for the Array class.
extern PyMethodDef array_clamp_def;

}  // namespace nuv::py
