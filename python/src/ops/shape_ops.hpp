// The Array property `T`, over permute_axes.
#pragma once

#include <Python.h>

namespace nuv::py {

PyObject* array_get_T(PyObject* self, void*);
extern const char* const array_T_doc;

}  // namespace nuv::py
