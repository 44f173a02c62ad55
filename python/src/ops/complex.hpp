// The complex parts real and imag, as module functions and the Array
// properties `real` and `imag`.
#pragma once

#include "util/ref.hpp"

namespace nuv::py {

// Bodies: a new lazy Array of each element's part, in the component type.
Ref real(PyObject* array);
Ref imag(PyObject* array);

// Module functions, in registration order.
extern PyMethodDef imag_def;
extern PyMethodDef real_def;

// Getters of the Array properties `real` and `imag`, with their docstrings.
PyObject* array_get_real(PyObject* self, void*);
PyObject* array_get_imag(PyObject* self, void*);
extern const char* const array_real_doc;
extern const char* const array_imag_doc;

}  // namespace nuv::py
