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

// The class object, made once (module execution). Throws PyErrorSet.
PyTypeObject* array_type();
bool is_array(PyObject* obj);
const nuv::Array& core_array(PyObject* array);
// A new Python Array over `array`, with an empty dtype cache.
Ref wrap_array(nuv::Array array);

// Docstrings of the class, its own methods and properties (the methods' begin
// with their `$self` text signatures).
extern const char* const array_doc;
extern const char* const array_numpy_doc;
extern const char* const array_read_ctx_doc;
extern const char* const array_compact_doc;
extern const char* const array_array_doc;
extern const char* const array_shape_doc;
extern const char* const array_ndim_doc;
extern const char* const array_size_doc;
extern const char* const array_dtype_doc;

}  // namespace nuv::py
