// Reductions as module functions and Array methods: argument conversion,
// axis normalisation, dispatch to the reduction's table and the keepdims view.
// Each builds one lazy reduction node and reads nothing.
#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "array.hpp"
#include "nuv/ops/reduction/reduction.hpp"
#include "ops/as_array.hpp"
#include "ops/common/dispatch.hpp"
#include "ops/common/operand.hpp"
#include "records/operation.hpp"
#include "util/axis.hpp"
#include "util/convert.hpp"
#include "util/error.hpp"
#include "util/numpy_api.hpp"

namespace nuv::py {

namespace {

namespace red = ops::reduction;
using storage::ArrayStorageAny;
constexpr records::Param kArrayParam = records::positional("array", records::any_type);
// Accepts several axes, for the reductions that can fold over a set of them. None is the default
// and stands for all axes.
constexpr records::Param kAxesParam =
    records::positional("axis", records::optional<records::int_or_sequence>, &records::kNone);
// None is allowed by the signature, but whether it is valid depends on the number of dimensions,
// so reduce_single_axis decides that once the array is known.
constexpr records::Param kAxisParam =
    records::positional("axis", records::optional<records::int_type>, &records::kNone);
// Keyword-only, so a third positional argument is not taken for this flag.
constexpr records::Param kKeepdimsParam =
    records::keyword("keepdims", records::bool_type, &records::kFalse);
// The kernels read their arguments by position: array at 0, axis at 1, keepdims at 2. Reordering
// this list means changing the kernels too.
constexpr std::array kReduceParams{kArrayParam, kAxesParam, kKeepdimsParam};
// ddof comes fourth, which is index 3 in variance_kernel and the reason that kernel counts four
// arguments of its own.
constexpr std::array kSpreadParams{
    kArrayParam, kAxesParam, kKeepdimsParam,
    records::keyword("ddof", records::float_type, &records::kZeroFloatUnspelled)};
constexpr std::array kArgReduceParams{kArrayParam, kAxisParam, kKeepdimsParam};
// Absent: every axis; an empty list: none.
using AxisList = std::optional<std::vector<std::int32_t>>;

// A pointer to a function that returns the table, not the table itself, so that it can be a
// template argument of the kernels and the table is fetched at the call. The 1 is the number of
// operands.
template <class Extra>
using Table = const ops::common::OpDescriptor<1, Extra>& (*)();

// The input as an array (any value asarray takes), sharing its node.
nuv::Array input_array(PyObject* array) {
  // The converted object must outlive the core_array call, which gets a borrowed pointer. The
  // returned nuv::Array is a separate handle, so the Python reference can be dropped on return.
  const Ref converted = asarray(array);
  return core_array(converted.get());
}

// Wraps the single input as an array operand and hands it to the common dispatcher with the
// reduction's own settings. Both are moved, so the caller must have read what it needs from the
// input before.
template <class Extra>
ArrayStorageAny dispatch(Table<Extra> table, nuv::Array input, Extra extra) {
  std::array<Operand, 1> operands{Operand(std::move(input))};
  return ops::common::dispatch_args(table(), std::move(operands), std::move(extra));
}

// Turns the user's axes into non-negative indices of the type the core takes. With three
// dimensions, -1 becomes {2}, an absent axis becomes {0, 1, 2} and an empty list stays empty.
std::vector<std::uint64_t> normalized_axes(const AxisList& axis, std::size_t ndim) {
  const std::vector<std::size_t> resolved = normalize_axes_optional(axis, ndim);
  return {resolved.begin(), resolved.end()};
}

// The nine reductions over any set of axes; `make_extra` adds ddof for var and std.
template <class Extra, class MakeExtra>
Ref reduce_axes(Table<Extra> table, PyObject* array, const AxisList& axis, bool keepdims,
                MakeExtra make_extra) {
  nuv::Array input = input_array(array);
  // The number of dimensions must be read here, because the next statement moves the input away.
  std::vector<std::uint64_t> axes = normalized_axes(axis, input.shape().size());
  // make_extra copies the axes into the node's settings, which leaves this vector intact for the
  // keepdims step.
  ArrayStorageAny result = dispatch(table, std::move(input), make_extra(axes));
  // The reduction drops the reduced axes, and this puts them back with length 1. For shape (2, 3,
  // 4) reduced over {1}, the result (2, 4) becomes (2, 1, 4); reduced over every axis, () becomes
  // (1, 1, 1).
  if (keepdims) result = red::keepdims_after_reduction(std::move(result), axes);
  return wrap_array(nuv::Array(std::move(result)));
}

// The form for reductions that need nothing but their axes. It supplies the missing make_extra and
// calls the template above.
Ref reduce_axes(Table<red::AxesArgs> table, PyObject* array, const AxisList& axis, bool keepdims) {
  return reduce_axes(table, array, axis, keepdims,
                     [](const std::vector<std::uint64_t>& axes) { return red::AxesArgs{axes}; });
}

// Capturing ddof by reference is enough, because reduce_axes calls the lambda before it returns
// and VarianceArgs stores the value.
Ref reduce_variance(Table<red::VarianceArgs> table, PyObject* array, const AxisList& axis,
                    bool keepdims, double ddof) {
  return reduce_axes(table, array, axis, keepdims, [&](const std::vector<std::uint64_t>& axes) {
    return red::VarianceArgs{axes, ddof};
  });
}

// The path for argmax and argmin, whose result is a position along one axis. Unlike reduce_axes,
// an absent axis does not mean all of them: it is resolved only when the array leaves no choice.
Ref reduce_single_axis(Table<red::AxisArg> table, PyObject* array, std::optional<std::int32_t> axis,
                       bool keepdims) {
  nuv::Array input = input_array(array);
  // A lambda called on the spot lets the index be const while the try block covers nothing but the
  // axis resolution. With no axis, one dimension gives 0 and two dimensions fail; an axis of -1
  // with two dimensions gives 1.
  const std::uint64_t resolved = [&] {
    try {
      return single_axis(axis, input.shape().size());
    } catch (const PyErrorSet&) {
      // The hint is added only when the axis was omitted, since NumPy would then index the
      // flattened array. A bad explicit axis keeps its plain error.
      if (!axis) {
        add_note_to_pending(
            "For NumPy's index into the flattened array, reduce a flattened view: "
            "nuv.argmax(nuv.flatten(a)) or nuv.argmin(nuv.flatten(a)).");
      }
      // The Python exception is still pending, now perhaps with a note, so the same C++ exception
      // carries on to the caller.
      throw;
    }
  }();
  ArrayStorageAny result = dispatch(table, std::move(input), red::AxisArg{resolved});
  if (keepdims) {
    // One index is passed as a span of length 1, so the function that restores several axes serves
    // here too: shape (2, 3) over axis 1 goes from (2) to (2, 1).
    result = red::keepdims_after_reduction(std::move(result), std::span(&resolved, 1));
  }
  return wrap_array(nuv::Array(std::move(result)));
}

// NumPy's reduction functions (numpy.sum(a), numpy.std(a), ...) call the
// method of an object that has one, passing keywords of their own (dtype=None,
// out=None, ...). The methods take those at their defaults, so that such calls
// give this reduction; any other value is refused by name rather than ignored.
// The module functions do not take them.
constexpr records::Default kNoneOnly{"None"};
// at_default recognises this object by its address, so a keyword that defaults to True must point
// to this very constant and not to an equal copy.
constexpr records::Default kTrueOnly{"True", "typing"};
// Every keyword made here shares the None default, so the name is the only difference between
// them.
constexpr records::Param numpy_keyword(const char* name) {
  return records::keyword(name, records::none_type, &kNoneOnly);
}
// NumPy's own default for this keyword is True, not None, so it needs a separate default and a
// type that admits that one value.
constexpr records::Param kWhereKeyword =
    records::keyword("where", records::named<"typing.Literal[True]", "typing">, &kTrueOnly);

// Those of ndarray's method of the same name, in its order.
constexpr std::array kSumKeywords{numpy_keyword("dtype"), numpy_keyword("out"),
                                  numpy_keyword("initial"), kWhereKeyword};
// Serves max and min. There is no dtype here, because ndarray's max and min do not take one.
constexpr std::array kExtremeKeywords{numpy_keyword("out"), numpy_keyword("initial"),
                                      kWhereKeyword};
constexpr std::array kMeanKeywords{numpy_keyword("dtype"), numpy_keyword("out"), kWhereKeyword};
constexpr std::array kTruthKeywords{numpy_keyword("out"), kWhereKeyword};
// ddof and keepdims are missing on purpose: they are real parameters of std and var, so only the
// keywords that are merely tolerated belong here.
constexpr std::array kSpreadKeywords{numpy_keyword("dtype"), numpy_keyword("out"), kWhereKeyword,
                                     numpy_keyword("mean"), numpy_keyword("correction")};
constexpr std::array kArgKeywords{numpy_keyword("out")};

// What to write instead, where nuv has another way.
const char* numpy_keyword_hint(std::string_view name) {
  if (name == "dtype") return "Cast first with nuv.astype(a, dtype), then reduce.";
  if (name == "out") return "The result is a new lazy Array; read it with .numpy().";
  if (name == "where") return "Select the elements first, with nuv.where(mask, a, fill).";
  if (name == "correction") return "Give the correction as ddof.";
  return nullptr;
}

// A null value means the keyword was not given. The comparisons are by identity, because == on an
// array argument would produce another array and not a yes or no.
bool at_default(const records::Param& keyword, PyObject* value) {
  if (value == nullptr) return true;
  if (keyword.default_value == &kTrueOnly) {
    // NumPy's True is a different object from Python's, so it is tested separately. The integer 1,
    // None and an array of True values are all refused for this keyword.
    return value == Py_True || (PyArray_IsScalar(value, Bool) && PyObject_IsTrue(value) == 1);
  }
  return value == Py_None;
}

// `arguments` past the first `own` are NumPy's keywords; the function form has none.
template <const auto& keywords>
void refuse_numpy_keywords(Arguments arguments, std::size_t own) {
  // For sum called as a method there are 3 own arguments and 4 keywords, so index 3 checks dtype
  // and index 6 checks where. When the function form is used the size equals `own` and the loop
  // does not run.
  for (std::size_t k = own; k < arguments.size(); ++k) {
    const records::Param& keyword = keywords[k - own];
    if (at_default(keyword, arguments[k])) continue;
    // The message quotes the default from the parameter record, so where=mask reports that only
    // True is accepted and out=x reports None.
    raise_noted(PyExc_TypeError, numpy_keyword_hint(keyword.name),
                "keyword argument '{}' is not supported by nuv's reductions; only its default "
                "{} is accepted",
                keyword.name, keyword.default_value->text);
  }
}

// The kernels, over (array, axis, *, keepdims[, ddof]) and NumPy's keywords
// after them; the arguments are checked in that order before the array is
// looked at.
template <Table<red::AxesArgs> table, const auto& keywords>
Ref axes_kernel(Arguments arguments) {
  // Turns the raw argument into an optional list, keeping "absent" apart from "empty": the first
  // reduces everything, the second nothing.
  const AxisList axis = optional_axis_list_argument(arguments[1]);
  const bool keepdims = flag_argument("keepdims", arguments[2]);
  // The 3 must equal the length of kReduceParams. A wrong count would match each value with the
  // wrong keyword name and default.
  refuse_numpy_keywords<keywords>(arguments, 3);
  return reduce_axes(table, arguments[0], axis, keepdims);
}
template <Table<red::VarianceArgs> table>
Ref variance_kernel(Arguments arguments) {
  const AxisList axis = optional_axis_list_argument(arguments[1]);
  const bool keepdims = flag_argument("keepdims", arguments[2]);
  // An omitted ddof arrives as a null pointer, not as its default, so the 0.0 is supplied here. It
  // must agree with the defaults shown in kSpreadParams and kSpreadMethodParams.
  const double ddof = arguments[3] == nullptr ? 0.0 : float_argument("ddof", arguments[3]);
  // The count is 4 here because ddof is one of this kernel's own arguments.
  refuse_numpy_keywords<kSpreadKeywords>(arguments, 4);
  return reduce_variance(table, arguments[0], axis, keepdims, ddof);
}
template <Table<red::AxisArg> table>
Ref single_axis_kernel(Arguments arguments) {
  // Takes at most one integer, unlike the two kernels above, which also accept a sequence.
  const std::optional<std::int32_t> axis = optional_axis_argument(arguments[1]);
  const bool keepdims = flag_argument("keepdims", arguments[2]);
  refuse_numpy_keywords<kArgKeywords>(arguments, 3);
  return reduce_single_axis(table, arguments[0], axis, keepdims);
}

// Ties a table name to its own instance of the kernel at compile time. The parameters given here
// are those of the module function; the Array method runs the same kernel with the longer list
// that NUV_FUNCTION receives separately.
template <ops::common::TableName name, const auto& keywords>
constexpr Callable over_axes{axes_kernel<ops::dispatch_table<name, 1, red::AxesArgs>, keywords>,
                             kReduceParams, table_ref<name, 1, red::AxesArgs>};
// Takes no keyword list, since std and var share one and variance_kernel names it directly.
template <ops::common::TableName name>
constexpr Callable spread{variance_kernel<ops::dispatch_table<name, 1, red::VarianceArgs>>,
                          kSpreadParams, table_ref<name, 1, red::VarianceArgs>};
template <ops::common::TableName name>
constexpr Callable along_axis{single_axis_kernel<ops::dispatch_table<name, 1, red::AxisArg>>,
                              kArgReduceParams, table_ref<name, 1, red::AxisArg>};

// Concatenates two parameter lists at compile time, with the lengths adding up in the type: 2 own
// parameters and 4 keywords give an array of 6.
template <std::size_t n, std::size_t m>
constexpr std::array<records::Param, n + m> joined(const std::array<records::Param, n>& first,
                                                   const std::array<records::Param, m>& second) {
  std::array<records::Param, n + m> out{};
  std::copy(first.begin(), first.end(), out.begin());
  std::copy(second.begin(), second.end(), out.begin() + n);
  return out;
}

// The methods' parameters: the function's after the array, then NumPy's
// keywords. The methods show ddof's default as it is; the functions' text
// signatures show "...".
template <const auto& keywords>
constexpr auto kReduceMethodParams = joined(std::array{kAxesParam, kKeepdimsParam}, keywords);
// ddof must stay between keepdims and the keywords. With the array in front it is then at index 3
// and the first NumPy keyword at index 4, as variance_kernel expects.
constexpr auto kSpreadMethodParams =
    joined(std::array{kAxesParam, kKeepdimsParam,
                      records::keyword("ddof", records::float_type, &records::kZeroFloat)},
           kSpreadKeywords);
constexpr auto kArgMethodParams = joined(std::array{kAxisParam, kKeepdimsParam}, kArgKeywords);

#define NUV_BOOL_DOC                                                                \
  "A bool element is true whenever its byte is not 0, as in NumPy (bool views of\n" \
  "other memory may hold bytes such as 2 or 0x80).\n\n"

// Used by the reductions over a set of axes. argmax and argmin describe their axis in NUV_ARG_DOC,
// because for them an omitted axis does not mean every axis.
#define NUV_AXIS_DOC                                                                  \
  "`axis` is None (every axis), one integer or a sequence of integers; negative\n"    \
  "axes count from the end, and an empty sequence reduces nothing. With\n"            \
  "`keepdims=True` the reduced axes stay in the result with length 1.\n\n"            \
  "Nothing is computed until the result is read; the input is then read chunk by\n"   \
  "chunk, and every output element folds its elements one after another in a fixed\n" \
  "order, so results do not depend on the block shape for one reduced axis.\n\n"

// For sum and product. Two int8 elements of 100 add up to 200 in i64, where int8 arithmetic would
// wrap to -56.
#define NUV_WIDEN_DOC                                                              \
  "Elements are widened before they are accumulated: signed integers to i64,\n"    \
  "unsigned integers and bool to u64 (integer results wrap around on overflow),\n" \
  "f16 and f32 to f64, Complex<f32> to Complex<f64>.\n\n"

// One element with ddof 1 shows the limit: the divisor is 1 - 1 = 0, so the result is NaN.
#define NUV_DDOF_DOC                                                                     \
  "`ddof`: Delta degrees of freedom. Default `0.0` (population). Use `1.0` for sample\n" \
  "variance. The divisor is n - ddof; when it is not positive the result is NaN.\n\n"

#define NUV_ARG_DOC                                                                    \
  "Supported types: {types:the integer types}; the result is u64.\n"                   \
  "`axis` is one integer (negative counts from the end); it may be omitted only for\n" \
  "a 1-dimensional array. Ties give the first position. A NaN (f16, f32, f64) beats\n" \
  "every other value, so the position of the first NaN is returned, as in NumPy\n"     \
  "(and as `min` and `max` give NaN). With `keepdims=True` the axis stays in the\n"    \
  "result with length 1.\n\n" NUV_BOOL_DOC

}  // namespace

// True is the neutral value of AND, which is why an empty axis gives it. In the example the 0
// makes the first row False, and 2 and 3 are both truthy.
NUV_FUNCTION(all, Reduction, over_axes<"all", kTruthKeywords>,
             "Reduces one or more axes with logical AND: returns `True` if all elements "
             "are truthy.\n\n"
             "Every element type is accepted: an element is truthy when it is not zero (a\n"
             "complex one when either part is not zero; NaN is truthy). The result is bool;\n"
             "over an axis of length 0 it is True.\n\n" NUV_BOOL_DOC NUV_AXIS_DOC
             "Example:\n\n"
             "    >>> nuv.all(numpy.array([[1, 0], [2, 3]]), axis=1).numpy()\n"
             "    array([False,  True])",
             {kReduceMethodParams<kTruthKeywords>, nullptr});

// False is the neutral value of OR, hence the result for an empty axis. In the example only the
// second row holds a non-zero element.
NUV_FUNCTION(any, Reduction, over_axes<"any", kTruthKeywords>,
             "Reduces one or more axes with logical OR: returns `True` if any element "
             "is truthy.\n\n"
             "Every element type is accepted: an element is truthy when it is not zero (a\n"
             "complex one when either part is not zero; NaN is truthy). The result is bool;\n"
             "over an axis of length 0 it is False.\n\n" NUV_BOOL_DOC NUV_AXIS_DOC
             "Example:\n\n"
             "    >>> nuv.any(numpy.array([[0, 0], [0, 3]]), axis=1).numpy()\n"
             "    array([False,  True])",
             {kReduceMethodParams<kTruthKeywords>, nullptr});

// The example may omit the axis because its array has one dimension. The value 5.0 stands at
// positions 1 and 2, and the tie goes to 1.
NUV_FUNCTION(argmax, Reduction, along_axis<"argmax">,
             "Returns the index of the maximum element along a single axis.\n\n" NUV_ARG_DOC
             "Example:\n\n"
             "    >>> nuv.argmax(numpy.array([1.0, 5.0, 5.0])).numpy()\n"
             "    array(1, dtype=uint64)",
             {kArgMethodParams, nullptr});

// In the example the row (3, 1) has its smallest element at 1 and the row (0, 2) at 0.
NUV_FUNCTION(argmin, Reduction, along_axis<"argmin">,
             "Returns the index of the minimum element along a single axis.\n\n" NUV_ARG_DOC
             "Example:\n\n"
             "    >>> nuv.argmin(numpy.array([[3.0, 1.0], [0.0, 2.0]]), axis=1).numpy()\n"
             "    array([1, 0], dtype=uint64)",
             {kArgMethodParams, nullptr});

// A maximum has no neutral element to return for an empty axis in every type, so that case is an
// error, unlike sum and product.
NUV_FUNCTION(max, Reduction, over_axes<"max", kExtremeKeywords>,
             "Reduces one or more axes by taking the maximum element.\n\n"
             "Supported types: {types:the integer types}; the result has the\n"
             "input's type. Any NaN among two or more elements gives NaN; -0.0 counts below\n"
             "+0.0 for f32 and f64. An axis of length 0 is an error.\n\n" NUV_BOOL_DOC NUV_AXIS_DOC
             "Example:\n\n"
             "    >>> nuv.max(numpy.array([[1, 7], [4, 2]], dtype=numpy.int8), axis=0).numpy()\n"
             "    array([4, 7], dtype=int8)",
             {kReduceMethodParams<kExtremeKeywords>, nullptr});

// Exact integer sums matter beyond 2^53: for 2^53 + 1 and 1 the sum is 2^53 + 2 and the mean 2^52
// + 1, whereas converting each element to f64 first would lose both ones and give 2^52.
NUV_FUNCTION(mean, Reduction, over_axes<"mean", kMeanKeywords>,
             "Computes the arithmetic mean along one or more axes.\n\n"
             "Supported types: {types:the integer types}. The result is f64 "
             "(Complex<f64> for complex\n"
             "input): the sum divided once by the element count. Integer and bool elements\n"
             "are summed exactly, without wrapping, and the exact quotient is rounded once to\n"
             "the nearest f64 (ties to even); float and complex sums are taken as `sum` takes\n"
             "them. An axis of length 0 is an error.\n\n" NUV_BOOL_DOC NUV_AXIS_DOC
             "Example:\n\n"
             "    >>> nuv.mean(numpy.array([1, 2, 4], dtype=numpy.int32)).numpy()\n"
             "    array(2.33333333)",
             {kReduceMethodParams<kMeanKeywords>, nullptr});

NUV_FUNCTION(min, Reduction, over_axes<"min", kExtremeKeywords>,
             "Reduces one or more axes by taking the minimum element.\n\n"
             "Supported types: {types:the integer types}; the result has the\n"
             "input's type. Any NaN among two or more elements gives NaN; -0.0 counts below\n"
             "+0.0 for f32 and f64. An axis of length 0 is an error.\n\n" NUV_BOOL_DOC NUV_AXIS_DOC
             "Example:\n\n"
             "    >>> nuv.min(numpy.array([[1, 7], [4, 2]], dtype=numpy.int8), axis=1).numpy()\n"
             "    array([1, 2], dtype=int8)",
             {kReduceMethodParams<kExtremeKeywords>, nullptr});

// The Array method is called prod, the name NumPy uses, so numpy.prod(a) can find it. The example
// folds columns: 1 * 3 = 3 and 2 * 4 = 8.
NUV_FUNCTION(product, Reduction, over_axes<"product", kSumKeywords>,
             "Reduces one or more axes by multiplying all elements.\n\n"
             "Supported types: {types:the integer types}\n"
             "(not bool). Over an axis of length 0 the product is 1.\n\n" NUV_WIDEN_DOC NUV_AXIS_DOC
             "Example:\n\n"
             "    >>> nuv.product(numpy.array([[1, 2], [3, 4]], dtype=numpy.int8), "
             "axis=0).numpy()\n"
             "    array([3, 8])",
             {"prod", kReduceMethodParams<kSumKeywords>, nullptr});

// In the example the mean is 5 and the squared deviations add up to 32; with the default ddof the
// variance is 32 / 8 = 4 and its root 2.
NUV_FUNCTION(std, Reduction, spread<"std">,
             "Computes the standard deviation along one or more axes.\n\n"
             "Supported types: {types:the integer types}; the result is f64 (for "
             "complex input the\n"
             "square root of the summed variances of both parts). The variance is accumulated\n"
             "in one pass (Welford's method) in f64. "
             "An axis of length 0 is an error.\n\n" NUV_DDOF_DOC NUV_BOOL_DOC NUV_AXIS_DOC
             "Example:\n\n"
             "    >>> nuv.std(numpy.array([2, 4, 4, 4, 5, 5, 7, 9])).numpy()\n"
             "    array(2.)",
             {kSpreadMethodParams, nullptr});

NUV_FUNCTION(sum, Reduction, over_axes<"sum", kSumKeywords>,
             "Reduces one or more axes by summing all elements.\n\n"
             "Supported types: {types:the integer types}. Over an axis of length 0 the sum is "
             "0.\n\n" NUV_WIDEN_DOC NUV_BOOL_DOC NUV_AXIS_DOC
             "Example:\n\n"
             "    >>> nuv.sum(numpy.array([[1, 2, 3], [4, 5, 6]], dtype=numpy.int32), "
             "axis=1).numpy()\n"
             "    array([ 6, 15])",
             {kReduceMethodParams<kSumKeywords>, nullptr});

// The same data as for std, but with ddof 1: the squared deviations still add up to 32, and the
// divisor is 8 - 1 = 7, which gives 4.57142857.
NUV_FUNCTION(var, Reduction, spread<"var">,
             "Computes the variance along one or more axes.\n\n"
             "Supported types: {types:the integer types}; the result is f64 (for "
             "complex input the sum\n"
             "of the variances of both parts). The variance is accumulated in one pass\n"
             "(Welford's method) in f64. An axis of length 0 is an error.\n\n" NUV_DDOF_DOC
                 NUV_BOOL_DOC NUV_AXIS_DOC
             "Example:\n\n"
             "    >>> nuv.var(numpy.array([2, 4, 4, 4, 5, 5, 7, 9]), ddof=1.0).numpy()\n"
             "    array(4.57142857)",
             {kSpreadMethodParams, nullptr});

}  // namespace nuv::py
