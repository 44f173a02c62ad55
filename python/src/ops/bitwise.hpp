// Bitwise and logical operations as module functions, and the bodies of the
// Array operators &, |, ^, << and ~.
#pragma once

#include "util/ref.hpp"

namespace nuv::py {

// Bodies: a new lazy Array over the operation (binary operands broadcast).
Ref bitwise_and(PyObject* a, PyObject* b);
Ref bitwise_or(PyObject* a, PyObject* b);
Ref bitwise_xor(PyObject* a, PyObject* b);
Ref bitwise_left_shift(PyObject* a, PyObject* b);
Ref bitwise_not(PyObject* array);

// Module functions, in registration order.
extern PyMethodDef bitwise_and_def;
extern PyMethodDef bitwise_left_shift_def;
extern PyMethodDef bitwise_not_def;
extern PyMethodDef bitwise_or_def;
extern PyMethodDef bitwise_right_shift_def;
extern PyMethodDef bitwise_rotate_left_def;
extern PyMethodDef bitwise_rotate_right_def;
extern PyMethodDef bitwise_xor_def;
extern PyMethodDef count_ones_def;
extern PyMethodDef count_zeros_def;
extern PyMethodDef leading_zeros_def;
extern PyMethodDef logical_and_def;
extern PyMethodDef logical_not_def;
extern PyMethodDef logical_or_def;
extern PyMethodDef logical_xor_def;
extern PyMethodDef reverse_bits_def;
extern PyMethodDef swap_bytes_def;
extern PyMethodDef trailing_zeros_def;

// Number slots (Py_nb_lshift, Py_nb_and, Py_nb_xor, Py_nb_or, Py_nb_invert).
// The operands arrive in the order written, so 1 << a shifts 1 by each
// element of a.
PyObject* array_nb_lshift(PyObject* a, PyObject* b);
PyObject* array_nb_and(PyObject* a, PyObject* b);
PyObject* array_nb_xor(PyObject* a, PyObject* b);
PyObject* array_nb_or(PyObject* a, PyObject* b);
PyObject* array_nb_invert(PyObject* array);

}  // namespace nuv::py
