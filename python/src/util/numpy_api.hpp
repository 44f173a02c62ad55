// The NumPy C API, one table for the whole module, plus the NumPy callables
// that operand conversion uses.
#pragma once

#include "util/ref.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL nuv_numpy_api
#ifndef NUV_NUMPY_API_DEFINE
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace nuv::py {

// Imports the C API table; once per module execution. Throws PyErrorSet.
void import_numpy_api();

// NumPy's `generic` (base of its scalar types) and `asarray`, looked up on
// first use and kept for the life of the process.
struct NumpyItems {
  PyObject* generic;
  PyObject* asarray;
};
const NumpyItems& numpy_items();

}  // namespace nuv::py
