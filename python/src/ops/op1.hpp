// Unary mathematics: absolute, negative, sign, square, sqrt, exp, log, sin,
// cos, tan, asin, acos, atan, floor, ceil and round, as module functions, Array
// methods and the Array operators unary minus and abs().
#pragma once

#include "util/ref.hpp"

namespace nuv::py {

// Bodies: a new lazy Array applying the operation to `array` (any Python value).
Ref absolute(PyObject* array);
Ref negative(PyObject* array);
Ref sign(PyObject* array);
Ref square(PyObject* array);
Ref sqrt(PyObject* array);
Ref exp(PyObject* array);
Ref sin(PyObject* array);
Ref cos(PyObject* array);
Ref tan(PyObject* array);
Ref asin(PyObject* array);
Ref acos(PyObject* array);
Ref atan(PyObject* array);
Ref floor(PyObject* array);
Ref ceil(PyObject* array);
Ref round(PyObject* array);
// `base` absent or None: the natural logarithm. TypeError (noted with 'base')
// when it does not convert to a float, raised before `array` is looked at.
Ref log(PyObject* array, PyObject* base);

// Module functions, in registration order (the module also registers `abs`
// as a second name of `absolute`).
extern PyMethodDef absolute_def;
extern PyMethodDef acos_def;
extern PyMethodDef asin_def;
extern PyMethodDef atan_def;
extern PyMethodDef ceil_def;
extern PyMethodDef cos_def;
extern PyMethodDef exp_def;
extern PyMethodDef floor_def;
extern PyMethodDef log_def;
extern PyMethodDef negative_def;
extern PyMethodDef round_def;
extern PyMethodDef sign_def;
extern PyMethodDef sin_def;
extern PyMethodDef sqrt_def;
extern PyMethodDef square_def;
extern PyMethodDef tan_def;

// Array methods, ready for the method table (docstrings begin with the
// `$self` text signatures): negative, abs, square, sqrt, exp, sin, cos, tan,
// asin, acos, atan, floor, ceil, round, sign, log.
extern PyMethodDef array_negative_def;
extern PyMethodDef array_abs_def;
extern PyMethodDef array_square_def;
extern PyMethodDef array_sqrt_def;
extern PyMethodDef array_exp_def;
extern PyMethodDef array_sin_def;
extern PyMethodDef array_cos_def;
extern PyMethodDef array_tan_def;
extern PyMethodDef array_asin_def;
extern PyMethodDef array_acos_def;
extern PyMethodDef array_atan_def;
extern PyMethodDef array_floor_def;
extern PyMethodDef array_ceil_def;
extern PyMethodDef array_round_def;
extern PyMethodDef array_sign_def;
extern PyMethodDef array_log_def;

// Number slots Py_nb_negative and Py_nb_absolute.
PyObject* array_nb_negative(PyObject* self);
PyObject* array_nb_absolute(PyObject* self);

}  // namespace nuv::py
