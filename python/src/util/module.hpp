// Filling the module object: every name added also goes into __all__.
#pragma once

#include "util/ref.hpp"

namespace nuv::py {

// Appends `name` to the module's __all__ (made on first use) and sets the attribute.
void add_to_module(PyObject* module, const char* name, PyObject* value);

// A built-in function bound to the module, added under its own __name__.
void add_function(PyObject* module, PyMethodDef* def);

// A class, made by `make_type` on first use; its failure becomes RuntimeError
// "An error occurred while initializing class <name>".
void add_class(PyObject* module, const char* name, PyTypeObject* (*make_type)());

// Adds the object already registered as `target` under `alias` too.
void add_alias(PyObject* module, const char* alias, const char* target);

// A METH_FASTCALL | METH_KEYWORDS function as the PyCFunction a PyMethodDef holds.
inline PyCFunction fastcall_function(PyObject* (*f)(PyObject*, PyObject* const*, Py_ssize_t,
                                                    PyObject*)) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace nuv::py
