// Binary arithmetic: add, subtract, multiply, divide, floor_divide and power,
// as module functions, Array methods and Array operators.
#pragma once

#include "util/ref.hpp"

namespace nuv::py {

// Bodies: a new lazy Array computing the operation over a and b broadcast.
Ref add(PyObject* a, PyObject* b);
Ref subtract(PyObject* a, PyObject* b);
Ref multiply(PyObject* a, PyObject* b);
Ref divide(PyObject* a, PyObject* b);
Ref floor_divide(PyObject* a, PyObject* b);
Ref power(PyObject* a, PyObject* b);

// Module functions, in registration order.
extern PyMethodDef add_def;
extern PyMethodDef divide_def;
extern PyMethodDef floor_divide_def;
extern PyMethodDef multiply_def;
extern PyMethodDef power_def;
extern PyMethodDef subtract_def;

// Array methods add, subtract, multiply, divide and pow, ready for the
// method table (their docstrings begin with the `$self` text signatures).
extern PyMethodDef array_add_def;
extern PyMethodDef array_subtract_def;
extern PyMethodDef array_multiply_def;
extern PyMethodDef array_divide_def;
extern PyMethodDef array_pow_def;

// Number slots (Py_nb_add, Py_nb_subtract, Py_nb_multiply, Py_nb_true_divide,
// Py_nb_floor_divide, Py_nb_power). The interpreter passes the operands in
// the order written, so reflected uses keep it: 2 - x is subtract(2, x).
PyObject* array_nb_add(PyObject* a, PyObject* b);
PyObject* array_nb_subtract(PyObject* a, PyObject* b);
PyObject* array_nb_multiply(PyObject* a, PyObject* b);
PyObject* array_nb_true_divide(PyObject* a, PyObject* b);
PyObject* array_nb_floor_divide(PyObject* a, PyObject* b);
// NotImplementedError "modulo argument to pow() is not supported" unless the
// modulo is None.
PyObject* array_nb_power(PyObject* a, PyObject* b, PyObject* modulo);

}  // namespace nuv::py
