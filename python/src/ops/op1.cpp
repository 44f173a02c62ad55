// Unary mathematics: absolute, negative, sign, square, sqrt, exp, log, sin,
// cos, tan, asin, acos, atan, floor, ceil and round, as module functions, Array
// methods and the Array operators unary minus and abs().
#include <cmath>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "array.hpp"
#include "nuv/ops/op1/log.hpp"
#include "ops/common/dispatch.hpp"
#include "records/operation.hpp"
#include "util/convert.hpp"
#include "util/numpy_api.hpp"

namespace nuv::py {

namespace {

// Registers the unary mathematics as module functions, Array methods and, for absolute and
// negative, Python operators. Most entries go straight from `unary<name>` to the dispatch table of
// that name. Three need more: log turns its base into a factor before dispatch, absolute adds
// advice to a refusal of unsigned input, and round explains what to write instead of a decimals
// argument. Docstring tails common to several functions are macros.
constexpr std::array kLogParams{
    records::positional("array", records::any_type),
    records::positional("base", records::optional<records::float_type>, &records::kNone)};

// `base` absent or None: the natural logarithm. TypeError (noted with 'base')
// when it does not convert to a float, raised before the array is looked at.
Ref log_kernel(Arguments arguments) {
  // Both a null pointer and None mean that no base was given; then `args` keeps the factor LogArgs
  // starts with.
  PyObject* base = arguments[1];
  ops::op1::log::LogArgs args;
  if (base != nullptr && base != Py_None) {
    // Example: base 2 gives the factor 1 / 0.6931 = 1.4427, and for x = 8 the result is 2.0794 *
    // 1.4427, about 3.
    const double value = float_argument("base", base);
    // Unchecked: base 1 gives +inf, 0 gives -0.0, a negative base NaN.
    args.factor = 1.0 / std::log(value);
  }
  // The name, operand count and argument type must match the table_ref in the registration of log,
  // so that the documented types are those of the table used here.
  return dispatch_unary(ops::dispatch_table<"log", 1, ops::op1::log::LogArgs>(), arguments[0],
                        args);
}

// The table has no unsigned entry: an unsigned array is its own absolute
// value, which the note says rather than leaving a refusal.
Ref absolute_kernel(Arguments operands) {
  // The operand is inspected only after dispatch has failed, so a successful call pays nothing for
  // the advice.
  try {
    return unary_kernel<"absolute">(operands);
  } catch (Error& e) {
    PyObject* operand = operands[0];
    // For an Array, the range test relies on the unsigned kinds lying together from U8 to U64 in
    // the enum. For a NumPy array the kind letter is 'u' at each width, and bool has its own
    // letter. PyArray_Check must come first, since PyArray_DESCR may be read only from a real
    // array; other operands get no note.
    const bool is_unsigned =
        is_array(operand)
            ? core_array(operand).dtype().plain_kind() >= DtypeScalarKind::U8 &&
                  core_array(operand).dtype().plain_kind() <= DtypeScalarKind::U64
            : PyArray_Check(operand) &&
                  PyArray_DESCR(reinterpret_cast<PyArrayObject*>(operand))->kind == 'u';
    if (is_unsigned) {
      // Maximum minus minimum avoids the wrap of a plain difference: for u8 values 3 and 5 it
      // gives 2, where 3 - 5 gives 254.
      e.add_note(
          "An unsigned array is its own absolute value: write a itself. For the distance "
          "between two unsigned arrays, nuv.maximum(a, b) - nuv.minimum(a, b) keeps the type.");
    }
    // A bare throw passes on the same exception object, with its type and the note just added.
    throw;
  }
}

// NumPy's round takes a count of decimals; nuv's rounds to whole numbers. The
// note scales by the caller's own count, as NumPy does inside its round.
std::string decimals_note(bool as_method, std::span<PyObject* const> given) {
  // A method call does not list `self` among the given arguments, so decimals is first there and
  // second in a function call, after the array. The caller must supply at least that many.
  PyObject* decimals = given[as_method ? 0 : 1];
  // Python's bool is a subclass of int, so True passes as 1; a float or a NumPy integer gives an
  // empty note.
  if (!PyLong_Check(decimals)) return {};
  const long long d = PyLong_AsLongLong(decimals);
  if (PyErr_Occurred() || d < -15 || d > 15) return {};
  // The scale uses the absolute value, and the sign of d picks the form below: d = 2 gives
  // nuv.round(a * 100.0) / 100.0, d = -2 gives nuv.round(a / 100.0) * 100.0. One decimal place in
  // the format makes the scale read as a Python float.
  const std::string scale = fmt::format("{:.1f}", std::pow(10.0, static_cast<double>(std::abs(d))));
  const std::string call = d >= 0 ? fmt::format("nuv.round(a * {0}) / {0}", scale)
                                  : fmt::format("nuv.round(a / {0}) * {0}", scale);
  return fmt::format(
      "nuv.round takes no decimals: it rounds to whole numbers, ties away from zero. For {} "
      "decimals write {}, which is NumPy's numpy.round(x, {}) but for ties, which NumPy rounds "
      "to even.",
      d, call, d);
}

// For the functions that promote integers: an i8 array goes in as f16, an i32 array as f64.
#define NUV_FLOAT_DOC                                                                  \
  "Supported types: {types}. Integers and bool are promoted to a float wide\n"         \
  "enough for them (i8, u8 and bool to f16, i16 and u16 to f32, wider ones to f64);\n" \
  "complex arrays are refused. f16 is computed in f32 and rounded back to nearest\n"   \
  "even. The result is a lazy Array: nothing is computed until it is read.\n"

// For floor, ceil and round, which take floats without promoting anything else to them.
#define NUV_ROUNDING_DOC                                                            \
  "Supported types: {types} only (integer and bool arrays are refused);\n"          \
  "the result keeps the float type. Infinities, signed zeros and integral values\n" \
  "come back unchanged.\n"

}  // namespace

// The kernel is hand-written, so its parameters and table are passed explicitly, where
// `unary<name>` brings them along. The method is called `abs`, unlike the function, and the
// nb_absolute slot serves Python's abs().
NUV_FUNCTION(absolute, Unary, {absolute_kernel, records::kUnaryParams, table_ref<"absolute", 1>},

             "Element-wise absolute value.\n\n"
             "Supported types: {types};\n"
             "unsigned and bool arrays are refused. The absolute value of the smallest\n"
             "signed value wraps to itself (i8 -128 stays -128). Complex elements give their\n"
             "modulus, hypot(re, im), in the component type (Complex<f32> gives f32). NaN\n"
             "comes out with its sign cleared.",
             {"abs", kNoParams, "Element-wise absolute value; see `nuv.absolute`."},
             {OperatorKind::Unary, Py_nb_absolute, taking_none<"__abs__">}, {"abs", 2});

// A u8 200 becomes the i16 -200. Going from u64 to f64 can round values above 2^53. Flipping the
// sign bit turns 0.0 into -0.0, which subtracting from zero would not do.
NUV_FUNCTION(negative, Unary, unary<"negative">,

             "Element-wise arithmetic negation (`-array`).\n\n"
             "Unsigned inputs are promoted to the next wider signed type (u8 to i16, u64 to\n"
             "f64), bool to i8 (True becomes -1). Negating the smallest signed value wraps to\n"
             "itself. Floats and complex parts get their sign bit flipped, NaN payloads kept.",
             {"Element-wise `-self`; see `nuv.negative`."},
             {OperatorKind::Unary, Py_nb_negative, taking_none<"__neg__">});

// Floats never give zero, because the sign bit decides: 0.0 gives 1.0, while an integer 0 gives 0.
// numpy.sign gives 0 for both.
NUV_FUNCTION(sign, Unary, unary<"sign">,

             "Element-wise sign, in the input's own type; bool is cast to i8.\n\n"
             "Signed integers give -1, 0 or 1, unsigned ones 0 or 1. Floats give 1.0 or -1.0\n"
             "by their sign bit (so -0.0 gives -1.0) and NaN for NaN. Complex is refused.",
             {"Element-wise sign; see `nuv.sign`."});

// Wrapping example: a u8 20 squared is 400, which is stored as 400 - 256 = 144.
NUV_FUNCTION(square, Unary, unary<"square">,

             "Element-wise `x * x` in the input's type; integers wrap around on overflow.\n\n"
             "Complex squares are (re*re - im*im, 2*(re*im)), each step rounded to the\n"
             "component type. Bool arrays are refused.",
             {"Element-wise `self * self`; see `nuv.square`."});

NUV_FUNCTION(sqrt, Unary, unary<"sqrt">,

             "Element-wise square root; negative inputs give NaN.\n\n" NUV_FLOAT_DOC,
             {"Element-wise square root; see `nuv.sqrt`."});

NUV_FUNCTION(exp, Unary, unary<"exp">, "Element-wise natural exponential.\n\n" NUV_FLOAT_DOC,
             {"Element-wise natural exponential; see `nuv.exp`."});

NUV_FUNCTION(sin, Unary, unary<"sin">, "Element-wise sine, input in radians.\n\n" NUV_FLOAT_DOC,
             {"Element-wise sine; see `nuv.sin`."});

NUV_FUNCTION(cos, Unary, unary<"cos">, "Element-wise cosine, input in radians.\n\n" NUV_FLOAT_DOC,
             {"Element-wise cosine; see `nuv.cos`."});

NUV_FUNCTION(tan, Unary, unary<"tan">, "Element-wise tangent, input in radians.\n\n" NUV_FLOAT_DOC,
             {"Element-wise tangent; see `nuv.tan`."});

NUV_FUNCTION(asin, Unary, unary<"asin">,
             "Element-wise arcsine, output in radians.\n\n" NUV_FLOAT_DOC,
             {"Element-wise arcsine; see `nuv.asin`."});

NUV_FUNCTION(acos, Unary, unary<"acos">,
             "Element-wise arccosine, output in radians.\n\n" NUV_FLOAT_DOC,
             {"Element-wise arccosine; see `nuv.acos`."});

NUV_FUNCTION(atan, Unary, unary<"atan">,
             "Element-wise arctangent, output in radians.\n\n" NUV_FLOAT_DOC,
             {"Element-wise arctangent; see `nuv.atan`."});

// floor and ceil differ on negative fractions as well: -2.5 gives -3.0 here and -2.0 from ceil.
NUV_FUNCTION(floor, Unary, unary<"floor">,
             "Element-wise rounding towards -inf.\n\n" NUV_ROUNDING_DOC,
             {"Element-wise rounding towards -inf; see `nuv.floor`."});

NUV_FUNCTION(ceil, Unary, unary<"ceil">, "Element-wise rounding towards +inf.\n\n" NUV_ROUNDING_DOC,
             {"Element-wise rounding towards +inf; see `nuv.ceil`."});

// The two empty braces fill the places of the operator and of the argument after it, so that
// decimals_note lands in the last parameter.
NUV_FUNCTION(round, Unary, unary<"round">,

             "Element-wise rounding to the nearest integral value, ties away from zero\n"
             "(2.5 gives 3.0, -2.5 gives -3.0; unlike NumPy, which rounds ties to "
             "even).\n\n" NUV_ROUNDING_DOC,
             {"Element-wise rounding, ties away from zero; see `nuv.round`."}, {}, {},
             decimals_note);

// Uses its own kernel and parameter list because of the optional base.
NUV_FUNCTION(log, Unary, {log_kernel, kLogParams, table_ref<"log", 1, ops::op1::log::LogArgs>},
             "Element-wise logarithm: natural when no base is given, else to `base`.\n\n"
             "Zero gives -inf, negative inputs NaN. With a base, each element is\n"
             "ln(x) * (1 / ln(base)), the factor computed in f64 and rounded to the element\n"
             "type, so log(1000, base=10) in f64 is 2.9999999999999996. The base is not\n"
             "checked: base 1 multiplies by +inf, base 0 by -0.0, a negative base gives "
             "NaN.\n\n" NUV_FLOAT_DOC,
             {"Element-wise logarithm, natural or to `base`; see `nuv.log`."});

}  // namespace nuv::py
