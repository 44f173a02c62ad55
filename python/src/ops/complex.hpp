// The Array properties `real` and `imag`, over the operations of the same names.
#pragma once

#include <Python.h>

namespace nuv::py {

// Getters of the Array properties `real` and `imag`, with their docstrings.
PyObject* array_get_real(PyObject* self, void*);
PyObject* array_get_imag(PyObject* self, void*);
extern const char* const array_real_doc;
extern const char* const array_imag_doc;

}  // namespace nuv::py
