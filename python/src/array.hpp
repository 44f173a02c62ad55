// The Python Array class: one core array (a shared storage node) plus the
// NumPy dtype object made for it on first use.
#pragma once

#include <atomic>

#include "nuv/array.hpp"
#include "util/ref.hpp"

namespace nuv::py {

struct PyNuvArray {
  PyObject_HEAD nuv::Array array;
  // Filled once, store-if-empty, so no reader ever waits on a lock.
  std::atomic<PyObject*> dtype_cache;
};

// The class object, made once (module execution) from the member and operation
// records. Throws PyErrorSet.
PyTypeObject* array_type();
bool is_array(PyObject* obj);
const nuv::Array& core_array(PyObject* array);
// The core array of the argument `name`, a parameter typed Array: anything
// else is TypeError "argument '<name>' must be Array, not <type>", noted with
// the parameter and, for a NumPy array, with how to make an Array of it.
const nuv::Array& array_argument(const char* name, PyObject* value);
// The cached NumPy dtype of an Array object, as a new reference (always the
// same object).
Ref array_dtype(PyObject* array);
// A new Python Array over `array`, with an empty dtype cache.
Ref wrap_array(nuv::Array array);

}  // namespace nuv::py
