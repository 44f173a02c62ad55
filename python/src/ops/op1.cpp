// Unary mathematics entry points over the operations' dispatch tables.
#include "ops/op1.hpp"

#include <cmath>

#include "nuv/ops/op1/log.hpp"
#include "nuv/ops/op1/unary.hpp"
#include "ops/unary.hpp"
#include "stubs/source.hpp"
#include "util/convert.hpp"

namespace nuv::py {

namespace table = ops::op1;
using ops::common::NoExtra;

#define NUV_UNARY_BODY(op)                                                \
  Ref op(PyObject* array) {                                               \
    return dispatch_unary(table::op::dispatch_table(), array, NoExtra{}); \
  }
NUV_UNARY_BODY(absolute)
NUV_UNARY_BODY(negative)
NUV_UNARY_BODY(sign)
NUV_UNARY_BODY(square)
NUV_UNARY_BODY(sqrt)
NUV_UNARY_BODY(exp)
NUV_UNARY_BODY(sin)
NUV_UNARY_BODY(cos)
NUV_UNARY_BODY(tan)
NUV_UNARY_BODY(asin)
NUV_UNARY_BODY(acos)
NUV_UNARY_BODY(atan)
NUV_UNARY_BODY(floor)
NUV_UNARY_BODY(ceil)
NUV_UNARY_BODY(round)
#undef NUV_UNARY_BODY

Ref log(PyObject* array, PyObject* base) {
  table::log::LogArgs args;
  if (base != nullptr && base != Py_None) {
    const double value = converting_argument("base", [&] {
      const double v = PyFloat_AsDouble(base);
      if (v == -1.0 && PyErr_Occurred()) throw PyErrorSet{};
      return v;
    });
    // Unchecked: base 1 gives +inf, 0 gives -0.0, a negative base NaN.
    args.factor = 1.0 / std::log(value);
  }
  return dispatch_unary(table::log::dispatch_table(), array, args);
}

namespace {

constexpr int kFlags = METH_FASTCALL | METH_KEYWORDS;

#define NUV_NAME(op) constexpr char k_##op[] = #op;
NUV_NAME(absolute)
NUV_NAME(abs)
NUV_NAME(negative)
NUV_NAME(sign)
NUV_NAME(square)
NUV_NAME(sqrt)
NUV_NAME(exp)
NUV_NAME(log)
NUV_NAME(sin)
NUV_NAME(cos)
NUV_NAME(tan)
NUV_NAME(asin)
NUV_NAME(acos)
NUV_NAME(atan)
NUV_NAME(floor)
NUV_NAME(ceil)
NUV_NAME(round)
#undef NUV_NAME

PyObject* log_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static const Signature<2> signature{"log", {{{"array", true}, {"base"}}}};
    const auto [array, base] = signature.bind(args, nargs, kwnames);
    return log(array, base);
  });
}

PyObject* log_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static const Signature<1> signature{"log", {{{"base"}}}};
    const auto [base] = signature.bind(args, nargs, kwnames);
    return log(self, base);
  });
}

#define NUV_FLOAT_DOC                                                                  \
  "Supported types: f16, f32, f64. Integers and bool are promoted to a float wide\n"   \
  "enough for them (i8, u8 and bool to f16, i16 and u16 to f32, wider ones to f64);\n" \
  "complex arrays are refused. f16 is computed in f32 and rounded back to nearest\n"   \
  "even. The result is a lazy Array: nothing is computed until it is read.\n"

#define NUV_ROUNDING_DOC                                                            \
  "Supported types: f16, f32, f64 only (integer and bool arrays are refused);\n"    \
  "the result keeps the float type. Infinities, signed zeros and integral values\n" \
  "come back unchanged.\n"

#define NUV_FUNCTION(op, doc) \
  NUV_STUB_SOURCE(op##_def)   \
  PyMethodDef op##_def = {#op, as_fastcall(unary_function<op, k_##op>), kFlags, doc};

}  // namespace

NUV_FUNCTION(absolute,
             "absolute(array)\n--\n\n"
             "Element-wise absolute value.\n\n"
             "Supported types: i8, i16, i32, i64, f16, f32, f64, Complex<f32>, Complex<f64>;\n"
             "unsigned and bool arrays are refused. The absolute value of the smallest\n"
             "signed value wraps to itself (i8 -128 stays -128). Complex elements give their\n"
             "modulus, hypot(re, im), in the component type (Complex<f32> gives f32). NaN\n"
             "comes out with its sign cleared.")
NUV_FUNCTION(negative,
             "negative(array)\n--\n\n"
             "Element-wise arithmetic negation (`-array`).\n\n"
             "Unsigned inputs are promoted to the next wider signed type (u8 to i16, u64 to\n"
             "f64), bool to i8 (True becomes -1). Negating the smallest signed value wraps to\n"
             "itself. Floats and complex parts get their sign bit flipped, NaN payloads kept.")
NUV_FUNCTION(sign,
             "sign(array)\n--\n\n"
             "Element-wise sign, in the input's own type; bool is cast to i8.\n\n"
             "Signed integers give -1, 0 or 1, unsigned ones 0 or 1. Floats give 1.0 or -1.0\n"
             "by their sign bit (so -0.0 gives -1.0) and NaN for NaN. Complex is refused.")
NUV_FUNCTION(square,
             "square(array)\n--\n\n"
             "Element-wise `x * x` in the input's type; integers wrap around on overflow.\n\n"
             "Complex squares are (re*re - im*im, 2*(re*im)), each step rounded to the\n"
             "component type. Bool arrays are refused.")
NUV_FUNCTION(sqrt,
             "sqrt(array)\n--\n\n"
             "Element-wise square root; negative inputs give NaN.\n\n" NUV_FLOAT_DOC)
NUV_FUNCTION(exp, "exp(array)\n--\n\nElement-wise natural exponential.\n\n" NUV_FLOAT_DOC)
NUV_FUNCTION(sin, "sin(array)\n--\n\nElement-wise sine, input in radians.\n\n" NUV_FLOAT_DOC)
NUV_FUNCTION(cos, "cos(array)\n--\n\nElement-wise cosine, input in radians.\n\n" NUV_FLOAT_DOC)
NUV_FUNCTION(tan, "tan(array)\n--\n\nElement-wise tangent, input in radians.\n\n" NUV_FLOAT_DOC)
NUV_FUNCTION(asin, "asin(array)\n--\n\nElement-wise arcsine, output in radians.\n\n" NUV_FLOAT_DOC)
NUV_FUNCTION(acos,
             "acos(array)\n--\n\nElement-wise arccosine, output in radians.\n\n" NUV_FLOAT_DOC)
NUV_FUNCTION(atan,
             "atan(array)\n--\n\nElement-wise arctangent, output in radians.\n\n" NUV_FLOAT_DOC)
NUV_FUNCTION(floor, "floor(array)\n--\n\nElement-wise rounding towards -inf.\n\n" NUV_ROUNDING_DOC)
NUV_FUNCTION(ceil, "ceil(array)\n--\n\nElement-wise rounding towards +inf.\n\n" NUV_ROUNDING_DOC)
NUV_FUNCTION(round,
             "round(array)\n--\n\n"
             "Element-wise rounding to the nearest integral value, ties away from zero\n"
             "(2.5 gives 3.0, -2.5 gives -3.0; unlike NumPy, which rounds ties to "
             "even).\n\n" NUV_ROUNDING_DOC)
#undef NUV_FUNCTION

NUV_STUB_SOURCE(log_def)
PyMethodDef log_def = {
    "log", as_fastcall(log_function), kFlags,
    "log(array, base=None)\n--\n\n"
    "Element-wise logarithm: natural when no base is given, else to `base`.\n\n"
    "Zero gives -inf, negative inputs NaN. With a base, each element is\n"
    "ln(x) * (1 / ln(base)), the factor computed in f64 and rounded to the element\n"
    "type, so log(1000, base=10) in f64 is 2.9999999999999996. The base is not\n"
    "checked: base 1 multiplies by +inf, base 0 by -0.0, a negative base gives "
    "NaN.\n\n" NUV_FLOAT_DOC};

#define NUV_METHOD_DEF(method, op, text)                                                          \
  PyMethodDef array_##method##_def = {#method, as_fastcall(unary_method<op, k_##method>), kFlags, \
                                      #method "($self)\n--\n\n" text};
NUV_METHOD_DEF(negative, negative, "Element-wise `-self`; see `nuv.negative`.")
NUV_METHOD_DEF(abs, absolute, "Element-wise absolute value; see `nuv.absolute`.")
NUV_METHOD_DEF(square, square, "Element-wise `self * self`; see `nuv.square`.")
NUV_METHOD_DEF(sqrt, sqrt, "Element-wise square root; see `nuv.sqrt`.")
NUV_METHOD_DEF(exp, exp, "Element-wise natural exponential; see `nuv.exp`.")
NUV_METHOD_DEF(sin, sin, "Element-wise sine; see `nuv.sin`.")
NUV_METHOD_DEF(cos, cos, "Element-wise cosine; see `nuv.cos`.")
NUV_METHOD_DEF(tan, tan, "Element-wise tangent; see `nuv.tan`.")
NUV_METHOD_DEF(asin, asin, "Element-wise arcsine; see `nuv.asin`.")
NUV_METHOD_DEF(acos, acos, "Element-wise arccosine; see `nuv.acos`.")
NUV_METHOD_DEF(atan, atan, "Element-wise arctangent; see `nuv.atan`.")
NUV_METHOD_DEF(floor, floor, "Element-wise rounding towards -inf; see `nuv.floor`.")
NUV_METHOD_DEF(ceil, ceil, "Element-wise rounding towards +inf; see `nuv.ceil`.")
NUV_METHOD_DEF(round, round, "Element-wise rounding, ties away from zero; see `nuv.round`.")
NUV_METHOD_DEF(sign, sign, "Element-wise sign; see `nuv.sign`.")
#undef NUV_METHOD_DEF

PyMethodDef array_log_def = {
    "log", as_fastcall(log_method), kFlags,
    "log($self, base=None)\n--\n\nElement-wise logarithm, natural or to `base`; see `nuv.log`."};

PyObject* array_nb_negative(PyObject* self) {
  return unary_slot<negative>(self);
}
PyObject* array_nb_absolute(PyObject* self) {
  return unary_slot<absolute>(self);
}

}  // namespace nuv::py
