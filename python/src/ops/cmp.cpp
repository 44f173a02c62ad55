// Comparisons, minimum and maximum, isclose and clamp as module functions;
// the comparisons are the Array's rich comparison operators too, and clamp an
// Array method.
#include <array>

#include "array.hpp"
#include "nuv/ops/cmp/clamp.hpp"
#include "nuv/ops/cmp/isclose.hpp"
#include "ops/as_array.hpp"
#include "ops/common/dispatch.hpp"
#include "ops/common/operand.hpp"
#include "records/operation.hpp"

namespace nuv::py {

namespace {

using ops::cmp::clamp::ClampArgs;
using ops::cmp::isclose::IsCloseArgs;

// Registers the element-wise comparisons, the two extrema, isclose and clamp, pairing each kernel
// with its core table and docstring. The plain two-operand functions share one kernel template,
// which converts a and then b, broadcasts them, dispatches and wraps the node as a lazy Array.
// isclose and clamp have kernels of their own because they carry extra numbers beside the
// operands: these go to dispatch as arguments and take no part in choosing the common type. The
// two kernels convert in opposite orders, which decides the error a caller sees when several
// arguments are bad.
#define NUV_COMPARISON_DOC                                                            \
  "Supported types: bool (compared as 0 and 1), u8, i8, u16, i16, u32, i32, u64,\n"   \
  "i64, f16, f32, f64. Comparisons with NaN are false. Operands of different types\n" \
  "are cast to the first common type that both reach by the Safe casting rules\n"     \
  "(Python numbers adopt the array's type: a u8 array against -1 compares in i16);\n" \
  "shapes broadcast as in NumPy. The result is a lazy bool Array.\n\n" NUV_WEAK_INT_DOC

// A macro rather than a constant, so that it can be joined to the literals around it. The types
// placeholder stands for the entries of the operation's own table, so maximum and minimum can
// share the text.
#define NUV_EXTREMUM_DOC                                                                 \
  "Supported types: bool (as u8), {types, wrapped}. A NaN in either operand gives NaN. " \
  "For f32 and f64 -0.0 counts as smaller\n"                                             \
  "than +0.0; for f16 two equal values give the first operand. Operands of\n"            \
  "different types are cast to the first common type that both reach by the Safe\n"      \
  "casting rules; shapes broadcast as in NumPy. The result is a lazy Array.\n\n" NUV_WEAK_INT_DOC

}  // namespace

// The list in the example is no Python number, so it goes through numpy.asarray and arrives as a
// strict f64 array, not as a weak scalar. NaN equals nothing, itself included, hence the False.
NUV_FUNCTION(equal, Comparison, binary<"equal">,
             "Element-wise equality test (`a == b`).\n\n" NUV_COMPARISON_DOC
             "Complex<f32> and Complex<f64> are supported too: equal when both parts are.\n\n"
             "Example:\n\n"
             "    >>> nuv.equal(numpy.array([1.0, numpy.nan]), [1, numpy.nan]).numpy()\n"
             "    array([ True, False])",
             {}, {OperatorKind::Compare, Py_EQ, taking_other<"__eq__">});

NUV_FUNCTION(not_equal, Comparison, binary<"not_equal">,
             "Element-wise inequality test (`a != b`).\n\n" NUV_COMPARISON_DOC
             "Complex<f32> and Complex<f64> are supported too; a NaN makes values unequal.\n\n"
             "Example:\n\n"
             "    >>> nuv.not_equal(numpy.array([1.0, numpy.nan]), 1.0).numpy()\n"
             "    array([False,  True])",
             {}, {OperatorKind::Compare, Py_NE, taking_other<"__ne__">});

// For `3 > a` Python calls the reflected comparison `a < 3`, so this record also serves a number
// written on the left.
NUV_FUNCTION(less, Comparison, binary<"less">,
             "Element-wise less-than test (`a < b`).\n\n" NUV_COMPARISON_DOC
             "Example:\n\n"
             "    >>> nuv.less(numpy.array([1, 5], dtype=numpy.uint8), 3).numpy()\n"
             "    array([ True, False])",
             {}, {OperatorKind::Compare, Py_LT, taking_other<"__lt__">});

NUV_FUNCTION(less_equal, Comparison, binary<"less_equal">,
             "Element-wise less-than-or-equal test (`a <= b`).\n\n" NUV_COMPARISON_DOC
             "Example:\n\n"
             "    >>> nuv.less_equal(numpy.array([1, 3]), 3).numpy()\n"
             "    array([ True,  True])",
             {}, {OperatorKind::Compare, Py_LE, taking_other<"__le__">});

// With -1 the u8 elements are compared in i16, where 200 and -1 both fit. Compared in u8, the weak
// -1 would fail the range check in dispatch_convert and raise OverflowError.
NUV_FUNCTION(greater, Comparison, binary<"greater">,
             "Element-wise greater-than test (`a > b`).\n\n" NUV_COMPARISON_DOC
             "Example:\n\n"
             "    >>> nuv.greater(numpy.array([0, 200], dtype=numpy.uint8), -1).numpy()\n"
             "    array([ True,  True])",
             {}, {OperatorKind::Compare, Py_GT, taking_other<"__gt__">});

// Not the negation of less: for a NaN element both give False, so one cannot be replaced by
// inverting the other.
NUV_FUNCTION(greater_equal, Comparison, binary<"greater_equal">,
             "Element-wise greater-than-or-equal test (`a >= b`).\n\n" NUV_COMPARISON_DOC
             "Example:\n\n"
             "    >>> nuv.greater_equal(numpy.array([1.0, numpy.nan]), 1.0).numpy()\n"
             "    array([ True, False])",
             {}, {OperatorKind::Compare, Py_GE, taking_other<"__ge__">});

// Python has no operator for this, so no operator record follows the docstring. In the example
// max(1.0, 2.0) is 2.0, while the NaN element stays NaN instead of yielding to the number.
NUV_FUNCTION(maximum, Comparison, binary<"maximum">,
             "Element-wise maximum of two arrays.\n\n" NUV_EXTREMUM_DOC
             "Example:\n\n"
             "    >>> nuv.maximum(numpy.array([1.0, numpy.nan]), 2.0).numpy()\n"
             "    array([ 2., nan])");

// The Python int 3 is weak, so it does not widen the result: the i16 array stays i16, as the
// example's dtype shows.
NUV_FUNCTION(minimum, Comparison, binary<"minimum">,
             "Element-wise minimum of two arrays.\n\n" NUV_EXTREMUM_DOC
             "Example:\n\n"
             "    >>> nuv.minimum(numpy.array([1, 5], dtype=numpy.int16), 3).numpy()\n"
             "    array([1, 3], dtype=int16)");

namespace {

// The tolerances are converted before the operands, so their errors come first.
Ref isclose_kernel(Arguments arguments) {
  // Braced initialisation evaluates from left to right, so a bad rtol is reported before a bad
  // atol. number_from_any takes scalars only: a list or an Array as tolerance raises TypeError.
  IsCloseArgs args{number_from_any(arguments[2]), number_from_any(arguments[3])};
  // Only a and b go through broadcasting and promotion. The tolerances travel as the extra
  // argument, so an f64 tolerance does not turn f32 operands into f64.
  return dispatch_binary(ops::dispatch_table<"isclose", 2, IsCloseArgs>(), arguments[0],
                         arguments[1], std::move(args));
}

// The order here is the order in which isclose_kernel indexes its arguments. Unlike clamp's
// limits, the tolerances name no default.
constexpr std::array kIscloseParams{
    records::positional("a", records::any_type), records::positional("b", records::any_type),
    records::positional("rtol", records::any_type), records::positional("atol", records::any_type)};

}  // namespace

NUV_FUNCTION(isclose, Comparison,
             {isclose_kernel, kIscloseParams, table_ref<"isclose", 2, IsCloseArgs>},
             "Element-wise approximate equality test, analogous to `numpy.isclose`.\n\n"
             "An element pair is close when |a - b| is at most the larger of `atol` and\n"
             "`rtol` times the larger of |a| and |b| (the two tests are not added, unlike\n"
             "NumPy's atol + rtol * |b|, and the test is symmetric in a and b). Equal values\n"
             "are close, equal infinities included; an infinity is close to nothing else; a\n"
             "NaN on either side gives False. Supported types: {types, wrapped}; "
             "other operands are promoted (bool, u8 and i8 to f16, 16-bit\n"
             "integers to f32, wider ones to f64) and shapes broadcast as in NumPy. The\n"
             "tolerances are converted to the element's precision; f16 rounds each step.\n"
             "For complex operands the real and the imaginary parts are tested apart, both\n"
             "with `rtol`; a complex `atol` gives its real part to the real parts and its\n"
             "imaginary part to the imaginary parts. The result is a lazy bool Array.\n\n"
             "Raises TypeError \"a complex can't be cast to a real type for rtol or atol\"\n"
             "for a complex `rtol`, or a complex `atol` with non-complex operands, and\n"
             "TypeError \"expected a scalar value\" for a tolerance that is not a number.\n\n"
             "Example:\n\n"
             "    >>> nuv.isclose(numpy.array([1.0, 1.5, numpy.nan]), 1.0, 0.0, 0.5).numpy()\n"
             "    array([ True,  True, False])");

namespace {

// None as the default gives an omitted limit and an explicit None the same meaning.
constexpr std::array kClampParams{
    records::positional("array", records::any_type),
    records::positional("min", records::optional<records::any_type>, &records::kNone),
    records::positional("max", records::optional<records::any_type>, &records::kNone)};

// `min` and `max` as given (null or None when absent). With neither,
// asarray(array); otherwise a new lazy Array of the array's own type with
// every element limited.
Ref clamp(Arguments arguments) {
  PyObject* array = arguments[0];
  // Folding None into null here leaves the code below a single test for an absent limit.
  PyObject* min = none_as_absent(arguments[1]);
  PyObject* max = none_as_absent(arguments[2]);
  // This returns before any dispatch, so an array whose element type clamp does not support passes
  // here without the dispatch error.
  if (min == nullptr && max == nullptr) return asarray(array);
  // The array is converted before the limits, so its errors come first.
  std::array<Operand, 1> operand{Operand::from_any_impl(array, false)};
  // A limit that is absent is never assigned, so it keeps the state ClampArgs starts with.
  ClampArgs args;
  // The limit keeps its 64-bit value here and is not an operand, so the range check for weak
  // integers does not apply. A limit of 300 on a u8 array therefore reaches the core as 300 and
  // saturates to 255 instead of raising OverflowError.
  if (min != nullptr) args.min = number_from_any(min);
  // Converted after min, so when both limits are bad the error for min is the one raised.
  if (max != nullptr) args.max = number_from_any(max);
  // The array is the sole operand, so its type alone selects the table entry and the limits cannot
  // promote it: a u8 array with a limit of 0.5 stays u8, and the limit truncates to 0.
  return wrap_array(nuv::Array(ops::common::dispatch_args(
      ops::dispatch_table<"clamp", 1, ClampArgs>(), std::move(operand), std::move(args))));
}

}  // namespace

// Listed among the reductions in __all__ and the stubs, where it has always
// stood: the section orders __all__, so moving it would reorder the module.
NUV_FUNCTION(clamp, Reduction, {clamp, kClampParams, table_ref<"clamp", 1, ClampArgs>},
             "Clamps each element to the range `[min, max]`.\n\n"
             "A bound that is missing (or None) is not applied; with neither bound the array\n"
             "is returned unchanged, as `asarray` gives it (an Array is the same object).\n"
             "Supported types: {types};\n"
             "the result keeps the array's type, so the bounds are first converted to it. An\n"
             "integer bound for an integer array saturates into the type's range (for u8, -1\n"
             "becomes 0 and 300 becomes 255); other bounds convert as `astype` converts values\n"
             "(floats truncate toward zero and saturate, NaN becomes 0 on integer types and\n"
             "true on bool). NaN elements, and elements compared with a single NaN bound, are\n"
             "left unchanged; -0.0 and +0.0 compare equal. The result is a lazy Array.\n\n"
             "Raises ValueError \"min must be less than or equal to max\" when both bounds are\n"
             "given and, after conversion (saturation included: u8 with 300 and -1), min > max\n"
             "or either is NaN; TypeError for a bound that is not a scalar or is complex;\n"
             "RuntimeError for other element types.\n\n"
             "Example:\n\n"
             "    >>> nuv.clamp(numpy.array([-1.5, 0.5, 3.0]), 0.0, 1.0).numpy()\n"
             "    array([0. , 0.5, 1. ])",
             {"Clamps each element to the range `[min, max]`. See [`nuv.clamp()`][nuv.clamp]."}, {},
             {"clip", 4});

}  // namespace nuv::py
