// Binary arithmetic: add, subtract, multiply, divide, floor_divide and power,
// as module functions, Array methods and Array operators. The interpreter
// passes the operands of a reflected operator in the order written, so
// 2 - x is subtract(2, x).
#include "ops/common/dispatch.hpp"
#include "records/operation.hpp"

namespace nuv::py {

namespace {

// The pieces join by literal concatenation, and this text adds no line break after
// NUV_WEAK_INT_DOC, so the ending of that macro is what separates it from an "Example:" that
// follows, as in add and subtract.
#define NUV_PROMOTION_DOC                                                               \
  "The element type of the result is that of the first entry of the operation's\n"      \
  "type list that both operands reach under Safe casting rules: no cast from a wider\n" \
  "kind to a narrower one (bool < unsigned < signed < float < complex), nor to a\n"     \
  "type too narrow for the values. Python numbers are weak and adopt the type of\n"     \
  "the array they meet (u8 array - 1 computes in int16, since a signed value never\n"   \
  "goes to an unsigned type); two Python numbers count as 64-bit. Operands are\n"       \
  "broadcast together as in NumPy. The result is a lazy Array: nothing is computed\n"   \
  "until it is read.\n\n" NUV_WEAK_INT_DOC

// Shared by add, subtract and multiply. The other three operations state their own overflow and
// rounding rules, because true division leaves the integers, floor division can fail and power
// depends on the exponent's type. The closing blank line lets another paragraph follow directly.
#define NUV_WRAP_DOC                                                                     \
  "Supported types: {types, wrapped}. Integer results wrap around on overflow; f16 is\n" \
  "computed in f32 and rounded back to nearest even.\n\n"

// The method form takes the exponent alone. The modulo belongs to the operator forms below.
constexpr std::array kPowParams{records::positional("exponent", records::any_type)};
// Python's power slot is ternary, since pow(x, y, z) reaches it too, so the operator form has a
// second parameter. It defaults to None, the one value array_nb_power accepts.
constexpr std::array kPowSlotParams{
    records::positional("exponent", records::any_type),
    records::positional("modulo", records::optional<records::any_type>, &records::kNone)};
// In the reflected form the array is the exponent, so the argument is called the base: for 2 ** x
// it is 2.
constexpr std::array kRpowSlotParams{
    records::positional("base", records::any_type),
    records::positional("modulo", records::optional<records::any_type>, &records::kNone)};
// Spelled out instead of using reflected_pair like the other five operators, because the two forms
// name their first argument differently and carry the modulo as well.
constexpr std::array kPowerOperators{StubOperator{"__pow__", kPowSlotParams},
                                     StubOperator{"__rpow__", kRpowSlotParams}};

}  // namespace

// The example does not wrap because the Python 10 is a weak signed number: uint8 cannot hold the
// signed kind, so the sum is computed in int16 and 250 + 10 stays 260. Computed in uint8 it would
// wrap to 4.
NUV_FUNCTION(add, Arithmetic, binary<"add">,
             "Element-wise addition of two arrays.\n\n" NUV_WRAP_DOC NUV_PROMOTION_DOC
             "Example:\n\n"
             "    >>> nuv.add(numpy.array([250, 1], dtype=numpy.uint8), 10).numpy()\n"
             "    array([260,  11], dtype=int16)",
             {kOtherParams, "Element-wise `self + other`; see `nuv.add`."},
             {OperatorKind::Binary, Py_nb_add, reflected_pair<"__add__", "__radd__">});

// Operand order matters here, so both operator forms must keep it as written. In the example 0 - 1
// gives -1 because the work is done in int16; in uint8 it would wrap to 255.
NUV_FUNCTION(subtract, Arithmetic, binary<"subtract">,
             "Element-wise subtraction of two arrays (`a - b`).\n\n" NUV_WRAP_DOC NUV_PROMOTION_DOC
             "Example:\n\n"
             "    >>> nuv.subtract(numpy.array([0], dtype=numpy.uint8), 1).numpy()\n"
             "    array([-1], dtype=int16)",
             {kOtherParams, "Element-wise `self - other`; see `nuv.subtract`."},
             {OperatorKind::Binary, Py_nb_subtract, reflected_pair<"__sub__", "__rsub__">});

// For complex operands, (1+2i) * (3+4i) gives (3 - 8, 4 + 6), that is -5+10i. Because each step is
// rounded, fusing a multiply with an add could change the last bits. For integers, 100 * 3
// computed in int8 wraps to 44.
NUV_FUNCTION(multiply, Arithmetic, binary<"multiply">,
             "Element-wise multiplication of two arrays.\n\n" NUV_WRAP_DOC
             "Complex products are (a.re*b.re - a.im*b.im, a.re*b.im + a.im*b.re), every step\n"
             "rounded to the component type.\n\n" NUV_PROMOTION_DOC,
             {kOtherParams, "Element-wise `self * other`; see `nuv.multiply`."},
             {OperatorKind::Binary, Py_nb_multiply, reflected_pair<"__mul__", "__rmul__">});

NUV_FUNCTION(divide, Arithmetic, binary<"divide">,
             "Element-wise (true) division of two arrays (`a / b`).\n\n"
             "Supported types: {types}; integers are\n"
             "promoted to a float wide enough for them (u8 / 2 gives f16, i32 / 2 gives f64).\n"
             "Dividing a float by zero gives an infinity or NaN, as IEEE 754 says. Complex\n"
             "quotients use Smith's method, scaled by the divisor's larger part, so very large\n"
             "or very small divisors do not overflow or underflow; a zero divisor gives NaN\n"
             "parts.\n\n" NUV_PROMOTION_DOC,
             {kOtherParams, "Element-wise `self / other`; see `nuv.divide`."},
             {OperatorKind::Binary, Py_nb_true_divide,
              reflected_pair<"__truediv__", "__rtruediv__">});

// The empty braces mean there is no Array method, only the function and the operators. C++ integer
// division truncates, so -7 / 2 would be -3 where this promises -4. The smallest int8 divided by
// -1 would be 128, which does not fit. Both failures depend on element values, so they appear on
// reading and not when the node is built.
NUV_FUNCTION(floor_divide, Arithmetic, binary<"floor_divide">,
             "Element-wise integer division of two arrays (`a // b`).\n\n"
             "Supported types: {types:the eight integer types}. The quotient is rounded toward\n"
             "negative infinity, as in Python and NumPy (-7 // 2 is -4). Division by zero,\n"
             "and the smallest signed value divided by -1, make reading the result fail with\n"
             "RuntimeError. Floats are not supported.\n\n" NUV_PROMOTION_DOC,
             {},
             {OperatorKind::Binary, Py_nb_floor_divide,
              reflected_pair<"__floordiv__", "__rfloordiv__">});

// The method is called pow although the function is power. The operator has its own kind because
// its slot receives three operands, not two. As an example of the parity rule, -2.0 ** 3 with an
// i32 exponent is -8 and -2.0 ** 2, taken on the array element, is 4.
NUV_FUNCTION(power, Arithmetic, binary<"power">,
             "Element-wise exponentiation (`a` raised to the power `b`).\n\n"
             "An integer base takes an unsigned exponent and wraps around on overflow; a\n"
             "signed or 64-bit exponent promotes to a float result (i8 ** i8 -> f32,\n"
             "i32 ** i32 -> f64, u8 ** u64 -> f64). An exponent given as a NumPy uint32\n"
             "scalar keeps an integer result. Float bases take an i32 exponent or a float\n"
             "one (C library pow). With an i32 exponent the result is the f64 pow of the\n"
             "exact exponent rounded once to the base's type, as accurate as NumPy: a negative\n"
             "base's sign follows the exponent's parity and x ** 0 is 1 for every x, NaN\n"
             "included. A Python int exponent outside the i32 range raises OverflowError.\n"
             "No f16 or complex power: an f16 base is raised as f32.\n\n" NUV_PROMOTION_DOC,
             {"pow", kPowParams, "Element-wise `self ** exponent`; see `nuv.power`."},
             {OperatorKind::Power, Py_nb_power, kPowerOperators}, {"pow", 1});

}  // namespace nuv::py
