// Comparisons, minimum and maximum as module functions, and the rich
// comparison of Array.
#pragma once

#include "util/ref.hpp"

namespace nuv::py {

// Module functions, in registration order.
extern PyMethodDef equal_def;
extern PyMethodDef greater_def;
extern PyMethodDef greater_equal_def;
extern PyMethodDef less_def;
extern PyMethodDef less_equal_def;
extern PyMethodDef maximum_def;
extern PyMethodDef minimum_def;
extern PyMethodDef not_equal_def;

// The Py_tp_richcompare slot: `self` (always the Array; the interpreter
// reflects `5 < a` into `a > 5`) compared with `other` by the matching
// operation. Returns a lazy bool Array, never NotImplemented.
PyObject* array_richcompare(PyObject* self, PyObject* other, int op);

}  // namespace nuv::py
