// The shape operations of module nuv and the Array methods that forward to
// them; every one builds a lazy view and reads nothing.
#pragma once

#include "util/ref.hpp"

namespace nuv::py {

// Bodies shared by the module functions and the Array methods. Arguments are
// the objects as given, NULL when absent; each converts its own arguments,
// then the array with asarray.
Ref insert_axis(PyObject* array, PyObject* axis);
Ref remove_axis(PyObject* array, PyObject* axis);
Ref squeeze(PyObject* array, PyObject* axis);
Ref broadcast(PyObject* array, PyObject* shape);
Ref reshape(PyObject* array, PyObject* shape);
Ref flatten(PyObject* array);
Ref slice(PyObject* array, PyObject* index);
Ref roll(PyObject* array, PyObject* shift, PyObject* axis);
Ref flip(PyObject* array, PyObject* axis);
Ref tile(PyObject* array, PyObject* repeats, PyObject* axis);
Ref repeat(PyObject* array, PyObject* repeats, PyObject* axis);
Ref permute_axes(PyObject* array, PyObject* axes);

// Module functions, in registration order.
extern PyMethodDef broadcast_def;
extern PyMethodDef concatenate_def;
extern PyMethodDef flatten_def;
extern PyMethodDef flip_def;
extern PyMethodDef insert_axis_def;
extern PyMethodDef permute_axes_def;
extern PyMethodDef remove_axis_def;
extern PyMethodDef repeat_def;
extern PyMethodDef reshape_def;
extern PyMethodDef roll_def;
extern PyMethodDef slice_def;
extern PyMethodDef squeeze_def;
extern PyMethodDef stack_def;
extern PyMethodDef tile_def;
extern PyMethodDef unsqueeze_def;

// Array methods (METH_FASTCALL | METH_KEYWORDS) and their docstrings, which
// begin with the `$self` text signature.
PyObject* array_reshape(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char* const array_reshape_doc;
PyObject* array_flatten(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char* const array_flatten_doc;
PyObject* array_permute_axes(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames);
extern const char* const array_permute_axes_doc;
PyObject* array_broadcast(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames);
extern const char* const array_broadcast_doc;
PyObject* array_slice(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char* const array_slice_doc;
PyObject* array_squeeze(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char* const array_squeeze_doc;
PyObject* array_unsqueeze(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames);
extern const char* const array_unsqueeze_doc;
PyObject* array_repeat(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char* const array_repeat_doc;
PyObject* array_flip(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char* const array_flip_doc;
PyObject* array_roll(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char* const array_roll_doc;
PyObject* array_tile(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char* const array_tile_doc;
PyObject* array_insert_axis(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames);
extern const char* const array_insert_axis_doc;
PyObject* array_remove_axis(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames);
extern const char* const array_remove_axis_doc;

// The getter of the property Array.T: all axes reversed.
PyObject* array_get_T(PyObject* self, void* closure);
extern const char* const array_T_doc;

}  // namespace nuv::py
