// Binary arithmetic entry points over the operations' dispatch tables.
#include "ops/op2.hpp"

#include "nuv/ops/op2/arith.hpp"
#include "ops/common/dispatch.hpp"
#include "stubs/source.hpp"

namespace nuv::py {

namespace table = ops::op2;

Ref add(PyObject* a, PyObject* b) {
  return binary_body<table::add::dispatch_table>(a, b);
}
Ref subtract(PyObject* a, PyObject* b) {
  return binary_body<table::subtract::dispatch_table>(a, b);
}
Ref multiply(PyObject* a, PyObject* b) {
  return binary_body<table::multiply::dispatch_table>(a, b);
}
Ref divide(PyObject* a, PyObject* b) {
  return binary_body<table::divide::dispatch_table>(a, b);
}
Ref floor_divide(PyObject* a, PyObject* b) {
  return binary_body<table::floor_divide::dispatch_table>(a, b);
}
Ref power(PyObject* a, PyObject* b) {
  return binary_body<table::power::dispatch_table>(a, b);
}

namespace {

using Body = Ref (*)(PyObject*, PyObject*);

constexpr char kAdd[] = "add";
constexpr char kSubtract[] = "subtract";
constexpr char kMultiply[] = "multiply";
constexpr char kDivide[] = "divide";
constexpr char kFloorDivide[] = "floor_divide";
constexpr char kPower[] = "power";

// Array method: the array is the first operand, `other` the second.
template <Body body, const char* name>
PyObject* method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static const Signature<1> signature{name, {{{"other", true}}}};
    const auto [other] = signature.bind(args, nargs, kwnames);
    return body(self, other);
  });
}

PyObject* pow_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static const Signature<1> signature{"pow", {{{"exponent", true}}}};
    const auto [exponent] = signature.bind(args, nargs, kwnames);
    return power(self, exponent);
  });
}

template <Body body>
PyObject* slot(PyObject* a, PyObject* b) {
  return guarded([&] { return body(a, b); });
}

constexpr auto fastcall = fastcall_function;
constexpr int kFlags = METH_FASTCALL | METH_KEYWORDS;

#define NUV_PROMOTION_DOC                                                               \
  "The element type of the result is that of the first entry of the operation's\n"      \
  "type list that both operands reach under Safe casting rules: no cast from a wider\n" \
  "kind to a narrower one (bool < unsigned < signed < float < complex), nor to a\n"     \
  "type too narrow for the values. Python numbers are weak and adopt the type of\n"     \
  "the array they meet (u8 array - 1 computes in int16, since a signed value never\n"   \
  "goes to an unsigned type); two Python numbers count as 64-bit. Operands are\n"       \
  "broadcast together as in NumPy. The result is a lazy Array: nothing is computed\n"   \
  "until it is read.\n\n" NUV_WEAK_INT_DOC

#define NUV_WRAP_DOC                                                              \
  "Supported types: u8, i8, u16, i16, u32, i32, u64, i64, f16, f32, f64,\n"       \
  "Complex<f32>, Complex<f64>. Integer results wrap around on overflow; f16 is\n" \
  "computed in f32 and rounded back to nearest even.\n\n"

}  // namespace

// The module registers `pow` as a second name of `power`.
NUV_STUB_SOURCE(add_def)
PyMethodDef add_def = {"add", fastcall(binary_function<table::add::dispatch_table, kAdd>), kFlags,
                       "add(a, b)\n--\n\n"
                       "Element-wise addition of two arrays.\n\n" NUV_WRAP_DOC NUV_PROMOTION_DOC
                       "Example:\n\n"
                       "    >>> nuv.add(numpy.array([250, 1], dtype=numpy.uint8), 10).numpy()\n"
                       "    array([260,  11], dtype=int16)"};

NUV_STUB_SOURCE(subtract_def)
PyMethodDef subtract_def = {
    "subtract", fastcall(binary_function<table::subtract::dispatch_table, kSubtract>), kFlags,
    "subtract(a, b)\n--\n\n"
    "Element-wise subtraction of two arrays (`a - b`).\n\n" NUV_WRAP_DOC NUV_PROMOTION_DOC
    "Example:\n\n"
    "    >>> nuv.subtract(numpy.array([0], dtype=numpy.uint8), 1).numpy()\n"
    "    array([-1], dtype=int16)"};

NUV_STUB_SOURCE(multiply_def)
PyMethodDef multiply_def = {
    "multiply", fastcall(binary_function<table::multiply::dispatch_table, kMultiply>), kFlags,
    "multiply(a, b)\n--\n\n"
    "Element-wise multiplication of two arrays.\n\n" NUV_WRAP_DOC
    "Complex products are (a.re*b.re - a.im*b.im, a.re*b.im + a.im*b.re), every step\n"
    "rounded to the component type.\n\n" NUV_PROMOTION_DOC};

NUV_STUB_SOURCE(divide_def)
PyMethodDef divide_def = {
    "divide", fastcall(binary_function<table::divide::dispatch_table, kDivide>), kFlags,
    "divide(a, b)\n--\n\n"
    "Element-wise (true) division of two arrays (`a / b`).\n\n"
    "Supported types: f16, f32, f64, Complex<f32>, Complex<f64>; integers are\n"
    "promoted to a float wide enough for them (u8 / 2 gives f16, i32 / 2 gives f64).\n"
    "Dividing a float by zero gives an infinity or NaN, as IEEE 754 says. Complex\n"
    "quotients use Smith's method, scaled by the divisor's larger part, so very large\n"
    "or very small divisors do not overflow or underflow; a zero divisor gives NaN\n"
    "parts.\n\n" NUV_PROMOTION_DOC};

NUV_STUB_SOURCE(floor_divide_def)
PyMethodDef floor_divide_def = {
    "floor_divide", fastcall(binary_function<table::floor_divide::dispatch_table, kFloorDivide>),
    kFlags,
    "floor_divide(a, b)\n--\n\n"
    "Element-wise integer division of two arrays (`a // b`).\n\n"
    "Supported types: the eight integer types. The quotient is rounded toward\n"
    "negative infinity, as in Python and NumPy (-7 // 2 is -4). Division by zero,\n"
    "and the smallest signed value divided by -1, make reading the result fail with\n"
    "RuntimeError. Floats are not supported.\n\n" NUV_PROMOTION_DOC};

NUV_STUB_SOURCE(power_def)
PyMethodDef power_def = {
    "power", fastcall(binary_function<table::power::dispatch_table, kPower>), kFlags,
    "power(a, b)\n--\n\n"
    "Element-wise exponentiation (`a` raised to the power `b`).\n\n"
    "An integer base takes an unsigned exponent and wraps around on overflow; a\n"
    "signed or 64-bit exponent promotes to a float result (i8 ** i8 -> f32,\n"
    "i32 ** i32 -> f64, u8 ** u64 -> f64). An exponent given as a NumPy uint32\n"
    "scalar keeps an integer result. Float bases take an i32 exponent (repeated\n"
    "squaring, reciprocal for negative exponents) or a float one (C library pow); a\n"
    "Python int exponent outside the i32 range raises OverflowError.\n"
    "There is no f16 or complex power.\n\n" NUV_PROMOTION_DOC};

PyMethodDef array_add_def = {
    "add", fastcall(method<add, kAdd>), kFlags,
    "add($self, other)\n--\n\nElement-wise `self + other`; see `nuv.add`."};
PyMethodDef array_subtract_def = {
    "subtract", fastcall(method<subtract, kSubtract>), kFlags,
    "subtract($self, other)\n--\n\nElement-wise `self - other`; see `nuv.subtract`."};
PyMethodDef array_multiply_def = {
    "multiply", fastcall(method<multiply, kMultiply>), kFlags,
    "multiply($self, other)\n--\n\nElement-wise `self * other`; see `nuv.multiply`."};
PyMethodDef array_divide_def = {
    "divide", fastcall(method<divide, kDivide>), kFlags,
    "divide($self, other)\n--\n\nElement-wise `self / other`; see `nuv.divide`."};
PyMethodDef array_pow_def = {
    "pow", fastcall(pow_method), kFlags,
    "pow($self, exponent)\n--\n\nElement-wise `self ** exponent`; see `nuv.power`."};

PyObject* array_nb_add(PyObject* a, PyObject* b) {
  return slot<add>(a, b);
}
PyObject* array_nb_subtract(PyObject* a, PyObject* b) {
  return slot<subtract>(a, b);
}
PyObject* array_nb_multiply(PyObject* a, PyObject* b) {
  return slot<multiply>(a, b);
}
PyObject* array_nb_true_divide(PyObject* a, PyObject* b) {
  return slot<divide>(a, b);
}
PyObject* array_nb_floor_divide(PyObject* a, PyObject* b) {
  return slot<floor_divide>(a, b);
}
PyObject* array_nb_power(PyObject* a, PyObject* b, PyObject* modulo) {
  return guarded([&] {
    if (modulo != Py_None)
      raise(PyExc_NotImplementedError, "modulo argument to pow() is not supported");
    return power(a, b);
  });
}

}  // namespace nuv::py
