// Reduction entry points: argument conversion, axis normalisation, dispatch
// to the reduction's table and the keepdims view.
#include "ops/reduction.hpp"
#include "stubs/source.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "array.hpp"
#include "nuv/ops/reduction/reduction.hpp"
#include "ops/as_array.hpp"
#include "ops/common/operand.hpp"
#include "util/args.hpp"
#include "util/axis.hpp"
#include "util/convert.hpp"
#include "util/error.hpp"
#include "util/module.hpp"
#include "util/numpy_api.hpp"

namespace nuv::py {

namespace red = ops::reduction;
using storage::ArrayStorageAny;

namespace {

template <class Extra>
using Table = const ops::common::OpDescriptor<1, Extra>& (*)();

std::int32_t as_ndim(std::size_t n) {
  return static_cast<std::int32_t>(
      std::min<std::size_t>(n, std::numeric_limits<std::int32_t>::max()));
}

// The input as an array (any value asarray takes), sharing its node.
nuv::Array input_array(PyObject* array) {
  const Ref converted = asarray(array);
  return core_array(converted.get());
}

template <class Extra>
ArrayStorageAny dispatch(Table<Extra> table, nuv::Array input, Extra extra) {
  std::array<Operand, 1> operands{Operand(std::move(input))};
  return ops::common::dispatch_args(table(), std::move(operands), std::move(extra));
}

std::vector<std::uint64_t> normalized_axes(const reduction::AxisList& axis, std::size_t ndim) {
  std::optional<std::span<const std::int32_t>> given;
  if (axis) given = std::span<const std::int32_t>(*axis);
  const std::vector<std::size_t> resolved = normalize_axes_optional(given, ndim);
  return {resolved.begin(), resolved.end()};
}

// The nine reductions over any set of axes; `make_extra` adds ddof for var and std.
template <class Extra, class MakeExtra>
Ref reduce_axes(Table<Extra> table, PyObject* array, const reduction::AxisList& axis, bool keepdims,
                MakeExtra make_extra) {
  nuv::Array input = input_array(array);
  std::vector<std::uint64_t> axes = normalized_axes(axis, input.shape().size());
  ArrayStorageAny result = dispatch(table, std::move(input), make_extra(axes));
  if (keepdims) result = red::keepdims_after_reduction(std::move(result), axes);
  return wrap_array(nuv::Array(std::move(result)));
}

Ref reduce_axes(Table<red::AxesArgs> table, PyObject* array, const reduction::AxisList& axis,
                bool keepdims) {
  return reduce_axes(table, array, axis, keepdims,
                     [](const std::vector<std::uint64_t>& axes) { return red::AxesArgs{axes}; });
}

Ref reduce_variance(Table<red::VarianceArgs> table, PyObject* array,
                    const reduction::AxisList& axis, bool keepdims, double ddof) {
  return reduce_axes(table, array, axis, keepdims, [&](const std::vector<std::uint64_t>& axes) {
    return red::VarianceArgs{axes, ddof};
  });
}

Ref reduce_single_axis(Table<red::AxisArg> table, PyObject* array, std::optional<std::int32_t> axis,
                       bool keepdims) {
  nuv::Array input = input_array(array);
  const std::size_t ndim = input.shape().size();
  std::uint64_t resolved = 0;
  if (axis) {
    resolved = normalize_axis(*axis, as_ndim(ndim));
  } else if (ndim != 1) {
    raise(PyExc_ValueError, "axis must be specified for arrays with ndim != 1");
  }
  ArrayStorageAny result = dispatch(table, std::move(input), red::AxisArg{resolved});
  if (keepdims) {
    result = red::keepdims_after_reduction(std::move(result), std::span(&resolved, 1));
  }
  return wrap_array(nuv::Array(std::move(result)));
}

}  // namespace

namespace reduction {

Ref sum(PyObject* array, const AxisList& axis, bool keepdims) {
  return reduce_axes(&red::sum::dispatch_table, array, axis, keepdims);
}
Ref product(PyObject* array, const AxisList& axis, bool keepdims) {
  return reduce_axes(&red::product::dispatch_table, array, axis, keepdims);
}
Ref mean(PyObject* array, const AxisList& axis, bool keepdims) {
  return reduce_axes(&red::mean::dispatch_table, array, axis, keepdims);
}
Ref min(PyObject* array, const AxisList& axis, bool keepdims) {
  return reduce_axes(&red::min::dispatch_table, array, axis, keepdims);
}
Ref max(PyObject* array, const AxisList& axis, bool keepdims) {
  return reduce_axes(&red::max::dispatch_table, array, axis, keepdims);
}
Ref all(PyObject* array, const AxisList& axis, bool keepdims) {
  return reduce_axes(&red::all::dispatch_table, array, axis, keepdims);
}
Ref any(PyObject* array, const AxisList& axis, bool keepdims) {
  return reduce_axes(&red::any::dispatch_table, array, axis, keepdims);
}
Ref var(PyObject* array, const AxisList& axis, bool keepdims, double ddof) {
  return reduce_variance(&red::var::dispatch_table, array, axis, keepdims, ddof);
}
Ref std_dev(PyObject* array, const AxisList& axis, bool keepdims, double ddof) {
  return reduce_variance(&red::std_dev::dispatch_table, array, axis, keepdims, ddof);
}
Ref argmin(PyObject* array, std::optional<std::int32_t> axis, bool keepdims) {
  return reduce_single_axis(&red::argmin::dispatch_table, array, axis, keepdims);
}
Ref argmax(PyObject* array, std::optional<std::int32_t> axis, bool keepdims) {
  return reduce_single_axis(&red::argmax::dispatch_table, array, axis, keepdims);
}

}  // namespace reduction

namespace {

// ---- argument conversion, in parameter order, each failure noted

reduction::AxisList axis_list(PyObject* axis) {
  if (none_as_absent(axis) == nullptr) return std::nullopt;
  return converting_argument("axis", [&] { return ItemOrSequence<std::int32_t>::extract(axis); })
      .values;
}

std::optional<std::int32_t> single_axis(PyObject* axis) {
  if (none_as_absent(axis) == nullptr) return std::nullopt;
  return converting_argument("axis", [&] { return extract_int<std::int32_t>(axis); });
}

// A Python bool or a NumPy bool scalar; an int is refused.
bool keepdims_flag(PyObject* keepdims) {
  if (keepdims == nullptr) return false;
  return converting_argument("keepdims", [&] {
    if (PyBool_Check(keepdims)) return keepdims == Py_True;
    if (PyArray_IsScalar(keepdims, Bool)) {
      const int truth = PyObject_IsTrue(keepdims);
      if (truth < 0) throw PyErrorSet{};
      return truth != 0;
    }
    raise(PyExc_TypeError, "argument 'keepdims' must be bool, not {}", Py_TYPE(keepdims)->tp_name);
  });
}

double ddof_value(PyObject* ddof) {
  if (ddof == nullptr) return 0.0;
  return converting_argument("ddof", [&] {
    const double value = PyFloat_AsDouble(ddof);
    if (value == -1.0 && PyErr_Occurred()) throw PyErrorSet{};
    return value;
  });
}

// ---- module functions and methods

using AxesBody = Ref (*)(PyObject*, const reduction::AxisList&, bool);
using VarianceBody = Ref (*)(PyObject*, const reduction::AxisList&, bool, double);
using SingleAxisBody = Ref (*)(PyObject*, std::optional<std::int32_t>, bool);

constexpr Param kArray{"array", true};
constexpr Param kAxis{"axis"};
constexpr Param kKeepdims{"keepdims", false, true};
constexpr Param kDdof{"ddof", false, true};

Ref call_body(AxesBody body, PyObject* array, PyObject* axis, PyObject* keepdims) {
  const reduction::AxisList axes = axis_list(axis);
  return body(array, axes, keepdims_flag(keepdims));
}
Ref call_body(VarianceBody body, PyObject* array, PyObject* axis, PyObject* keepdims,
              PyObject* ddof) {
  const reduction::AxisList axes = axis_list(axis);
  const bool keep = keepdims_flag(keepdims);
  return body(array, axes, keep, ddof_value(ddof));
}
Ref call_body(SingleAxisBody body, PyObject* array, PyObject* axis, PyObject* keepdims) {
  const std::optional<std::int32_t> resolved = single_axis(axis);
  return body(array, resolved, keepdims_flag(keepdims));
}

// The body type fixes the parameter list: (array, axis, *, keepdims[, ddof]).
template <auto body>
constexpr bool kTakesDdof = std::is_same_v<decltype(body), VarianceBody>;

template <auto body, const char* name>
PyObject* module_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    if constexpr (kTakesDdof<body>) {
      static const Signature<4> signature{name, {{kArray, kAxis, kKeepdims, kDdof}}};
      const auto [array, axis, keepdims, ddof] = signature.bind(args, nargs, kwnames);
      return call_body(body, array, axis, keepdims, ddof);
    } else {
      static const Signature<3> signature{name, {{kArray, kAxis, kKeepdims}}};
      const auto [array, axis, keepdims] = signature.bind(args, nargs, kwnames);
      return call_body(body, array, axis, keepdims);
    }
  });
}

template <auto body, const char* name>
PyObject* method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    if constexpr (kTakesDdof<body>) {
      static const Signature<3> signature{name, {{kAxis, kKeepdims, kDdof}}};
      const auto [axis, keepdims, ddof] = signature.bind(args, nargs, kwnames);
      return call_body(body, self, axis, keepdims, ddof);
    } else {
      static const Signature<2> signature{name, {{kAxis, kKeepdims}}};
      const auto [axis, keepdims] = signature.bind(args, nargs, kwnames);
      return call_body(body, self, axis, keepdims);
    }
  });
}

constexpr auto fastcall = fastcall_function;

constexpr int kFlags = METH_FASTCALL | METH_KEYWORDS;

constexpr char kSum[] = "sum";
constexpr char kProduct[] = "product";
constexpr char kProd[] = "prod";
constexpr char kMean[] = "mean";
constexpr char kMin[] = "min";
constexpr char kMax[] = "max";
constexpr char kAll[] = "all";
constexpr char kAny[] = "any";
constexpr char kVar[] = "var";
constexpr char kStd[] = "std";
constexpr char kArgmin[] = "argmin";
constexpr char kArgmax[] = "argmax";

constexpr AxesBody kSumBody = &reduction::sum;
constexpr AxesBody kProductBody = &reduction::product;
constexpr AxesBody kMeanBody = &reduction::mean;
constexpr AxesBody kMinBody = &reduction::min;
constexpr AxesBody kMaxBody = &reduction::max;
constexpr AxesBody kAllBody = &reduction::all;
constexpr AxesBody kAnyBody = &reduction::any;
constexpr VarianceBody kVarBody = &reduction::var;
constexpr VarianceBody kStdBody = &reduction::std_dev;
constexpr SingleAxisBody kArgminBody = &reduction::argmin;
constexpr SingleAxisBody kArgmaxBody = &reduction::argmax;

#define NUV_BOOL_DOC                                                                \
  "A bool element is true whenever its byte is not 0, as in NumPy (bool views of\n" \
  "other memory may hold bytes such as 2 or 0x80).\n\n"

#define NUV_AXIS_DOC                                                                  \
  "`axis` is None (every axis), one integer or a sequence of integers; negative\n"    \
  "axes count from the end, and an empty sequence reduces nothing. With\n"            \
  "`keepdims=True` the reduced axes stay in the result with length 1.\n\n"            \
  "Nothing is computed until the result is read; the input is then read chunk by\n"   \
  "chunk, and every output element folds its elements one after another in a fixed\n" \
  "order, so results do not depend on the block shape for one reduced axis.\n\n"

#define NUV_WIDEN_DOC                                                              \
  "Elements are widened before they are accumulated: signed integers to i64,\n"    \
  "unsigned integers and bool to u64 (integer results wrap around on overflow),\n" \
  "f16 and f32 to f64, Complex<f32> to Complex<f64>.\n\n"

#define NUV_DDOF_DOC                                                                     \
  "`ddof`: Delta degrees of freedom. Default `0.0` (population). Use `1.0` for sample\n" \
  "variance. The divisor is n - ddof; when it is not positive the result is NaN.\n\n"

#define NUV_ARG_DOC                                                                    \
  "Supported types: bool, the integer types, f16, f32, f64; the result is u64.\n"      \
  "`axis` is one integer (negative counts from the end); it may be omitted only for\n" \
  "a 1-dimensional array. Ties give the first position. A NaN (f16, f32, f64) beats\n" \
  "every other value, so the position of the first NaN is returned, as in NumPy\n"     \
  "(and as `min` and `max` give NaN). With `keepdims=True` the axis stays in the\n"    \
  "result with length 1.\n\n" NUV_BOOL_DOC

}  // namespace

NUV_STUB_SOURCE(all_def)
PyMethodDef all_def = {
    "all", fastcall(module_function<kAllBody, kAll>), kFlags,
    "all(array, axis=None, *, keepdims=False)\n--\n\n"
    "Reduces one or more axes with logical AND: returns `True` if all elements are truthy.\n\n"
    "Every element type is accepted: an element is truthy when it is not zero (a\n"
    "complex one when either part is not zero; NaN is truthy). The result is bool;\n"
    "over an axis of length 0 it is True.\n\n" NUV_BOOL_DOC NUV_AXIS_DOC
    "Example:\n\n"
    "    >>> nuv.all(numpy.array([[1, 0], [2, 3]]), axis=1).numpy()\n"
    "    array([False,  True])"};

NUV_STUB_SOURCE(any_def)
PyMethodDef any_def = {
    "any", fastcall(module_function<kAnyBody, kAny>), kFlags,
    "any(array, axis=None, *, keepdims=False)\n--\n\n"
    "Reduces one or more axes with logical OR: returns `True` if any element is truthy.\n\n"
    "Every element type is accepted: an element is truthy when it is not zero (a\n"
    "complex one when either part is not zero; NaN is truthy). The result is bool;\n"
    "over an axis of length 0 it is False.\n\n" NUV_BOOL_DOC NUV_AXIS_DOC
    "Example:\n\n"
    "    >>> nuv.any(numpy.array([[0, 0], [0, 3]]), axis=1).numpy()\n"
    "    array([False,  True])"};

NUV_STUB_SOURCE(argmax_def)
PyMethodDef argmax_def = {
    "argmax", fastcall(module_function<kArgmaxBody, kArgmax>), kFlags,
    "argmax(array, axis=None, *, keepdims=False)\n--\n\n"
    "Returns the index of the maximum element along a single axis.\n\n" NUV_ARG_DOC
    "Example:\n\n"
    "    >>> nuv.argmax(numpy.array([1.0, 5.0, 5.0])).numpy()\n"
    "    array(1, dtype=uint64)"};

NUV_STUB_SOURCE(argmin_def)
PyMethodDef argmin_def = {
    "argmin", fastcall(module_function<kArgminBody, kArgmin>), kFlags,
    "argmin(array, axis=None, *, keepdims=False)\n--\n\n"
    "Returns the index of the minimum element along a single axis.\n\n" NUV_ARG_DOC
    "Example:\n\n"
    "    >>> nuv.argmin(numpy.array([[3.0, 1.0], [0.0, 2.0]]), axis=1).numpy()\n"
    "    array([1, 0], dtype=uint64)"};

NUV_STUB_SOURCE(max_def)
PyMethodDef max_def = {
    "max", fastcall(module_function<kMaxBody, kMax>), kFlags,
    "max(array, axis=None, *, keepdims=False)\n--\n\n"
    "Reduces one or more axes by taking the maximum element.\n\n"
    "Supported types: bool, the integer types, f16, f32, f64; the result has the\n"
    "input's type. Any NaN among two or more elements gives NaN; -0.0 counts below\n"
    "+0.0 for f32 and f64. An axis of length 0 is an error.\n\n" NUV_BOOL_DOC NUV_AXIS_DOC
    "Example:\n\n"
    "    >>> nuv.max(numpy.array([[1, 7], [4, 2]], dtype=numpy.int8), axis=0).numpy()\n"
    "    array([4, 7], dtype=int8)"};

NUV_STUB_SOURCE(mean_def)
PyMethodDef mean_def = {
    "mean", fastcall(module_function<kMeanBody, kMean>), kFlags,
    "mean(array, axis=None, *, keepdims=False)\n--\n\n"
    "Computes the arithmetic mean along one or more axes.\n\n"
    "Supported types: every scalar type. The result is f64 (Complex<f64> for complex\n"
    "input): the sum divided once by the element count. Integer and bool elements\n"
    "are summed exactly, without wrapping, and the sum is rounded once to the nearest\n"
    "f64 (ties to even); float and complex sums are taken as `sum` takes them. An\n"
    "axis of length 0 is an error.\n\n" NUV_BOOL_DOC NUV_AXIS_DOC
    "Example:\n\n"
    "    >>> nuv.mean(numpy.array([1, 2, 4], dtype=numpy.int32)).numpy()\n"
    "    array(2.33333333)"};

NUV_STUB_SOURCE(min_def)
PyMethodDef min_def = {
    "min", fastcall(module_function<kMinBody, kMin>), kFlags,
    "min(array, axis=None, *, keepdims=False)\n--\n\n"
    "Reduces one or more axes by taking the minimum element.\n\n"
    "Supported types: bool, the integer types, f16, f32, f64; the result has the\n"
    "input's type. Any NaN among two or more elements gives NaN; -0.0 counts below\n"
    "+0.0 for f32 and f64. An axis of length 0 is an error.\n\n" NUV_BOOL_DOC NUV_AXIS_DOC
    "Example:\n\n"
    "    >>> nuv.min(numpy.array([[1, 7], [4, 2]], dtype=numpy.int8), axis=1).numpy()\n"
    "    array([1, 2], dtype=int8)"};

NUV_STUB_SOURCE(product_def)
PyMethodDef product_def = {
    "product", fastcall(module_function<kProductBody, kProduct>), kFlags,
    "product(array, axis=None, *, keepdims=False)\n--\n\n"
    "Reduces one or more axes by multiplying all elements.\n\n"
    "Supported types: the integer types, f16, f32, f64, Complex<f32>, Complex<f64>\n"
    "(not bool). Over an axis of length 0 the product is 1.\n\n" NUV_WIDEN_DOC NUV_AXIS_DOC
    "Example:\n\n"
    "    >>> nuv.product(numpy.array([[1, 2], [3, 4]], dtype=numpy.int8), axis=0).numpy()\n"
    "    array([3, 8])"};

NUV_STUB_SOURCE(std_def)
PyMethodDef std_def = {
    "std", fastcall(module_function<kStdBody, kStd>), kFlags,
    "std(array, axis=None, *, keepdims=False, ddof=...)\n--\n\n"
    "Computes the standard deviation along one or more axes.\n\n"
    "Supported types: every scalar type; the result is f64 (for complex input the\n"
    "square root of the summed variances of both parts). The variance is accumulated\n"
    "in one pass (Welford's method) in f64. An axis of length 0 is an error.\n\n" NUV_DDOF_DOC
        NUV_BOOL_DOC NUV_AXIS_DOC
    "Example:\n\n"
    "    >>> nuv.std(numpy.array([2, 4, 4, 4, 5, 5, 7, 9])).numpy()\n"
    "    array(2.)"};

NUV_STUB_SOURCE(sum_def)
PyMethodDef sum_def = {
    "sum", fastcall(module_function<kSumBody, kSum>), kFlags,
    "sum(array, axis=None, *, keepdims=False)\n--\n\n"
    "Reduces one or more axes by summing all elements.\n\n"
    "Supported types: every scalar type. Over an axis of length 0 the sum is 0.\n\n" NUV_WIDEN_DOC
        NUV_BOOL_DOC NUV_AXIS_DOC
    "Example:\n\n"
    "    >>> nuv.sum(numpy.array([[1, 2, 3], [4, 5, 6]], dtype=numpy.int32), axis=1).numpy()\n"
    "    array([ 6, 15])"};

NUV_STUB_SOURCE(var_def)
PyMethodDef var_def = {
    "var", fastcall(module_function<kVarBody, kVar>), kFlags,
    "var(array, axis=None, *, keepdims=False, ddof=...)\n--\n\n"
    "Computes the variance along one or more axes.\n\n"
    "Supported types: every scalar type; the result is f64 (for complex input the sum\n"
    "of the variances of both parts). The variance is accumulated in one pass\n"
    "(Welford's method) in f64. An axis of length 0 is an error.\n\n" NUV_DDOF_DOC NUV_BOOL_DOC
        NUV_AXIS_DOC
    "Example:\n\n"
    "    >>> nuv.var(numpy.array([2, 4, 4, 4, 5, 5, 7, 9]), ddof=1.0).numpy()\n"
    "    array(4.57142857)"};

PyMethodDef array_sum_def = {
    "sum", fastcall(method<kSumBody, kSum>), kFlags,
    "sum($self, axis=None, *, keepdims=False)\n--\n\n"
    "Reduces one or more axes by summing all elements.\n\nSee [`nuv.sum()`][nuv.sum]."};
PyMethodDef array_prod_def = {"prod", fastcall(method<kProductBody, kProd>), kFlags,
                              "prod($self, axis=None, *, keepdims=False)\n--\n\n"
                              "Reduces one or more axes by multiplying all elements.\n\n"
                              "See [`nuv.product()`][nuv.product]."};
PyMethodDef array_mean_def = {
    "mean", fastcall(method<kMeanBody, kMean>), kFlags,
    "mean($self, axis=None, *, keepdims=False)\n--\n\n"
    "Computes the arithmetic mean along one or more axes.\n\nSee [`nuv.mean()`][nuv.mean]."};
PyMethodDef array_var_def = {
    "var", fastcall(method<kVarBody, kVar>), kFlags,
    "var($self, axis=None, *, keepdims=False, ddof=0.0)\n--\n\n"
    "Computes the variance along one or more axes.\n\nSee [`nuv.var()`][nuv.var]."};
PyMethodDef array_std_def = {
    "std", fastcall(method<kStdBody, kStd>), kFlags,
    "std($self, axis=None, *, keepdims=False, ddof=0.0)\n--\n\n"
    "Computes the standard deviation along one or more axes.\n\nSee [`nuv.std()`][nuv.std]."};
PyMethodDef array_min_def = {
    "min", fastcall(method<kMinBody, kMin>), kFlags,
    "min($self, axis=None, *, keepdims=False)\n--\n\n"
    "Reduces one or more axes by taking the minimum element.\n\nSee [`nuv.min()`][nuv.min]."};
PyMethodDef array_max_def = {
    "max", fastcall(method<kMaxBody, kMax>), kFlags,
    "max($self, axis=None, *, keepdims=False)\n--\n\n"
    "Reduces one or more axes by taking the maximum element.\n\nSee [`nuv.max()`][nuv.max]."};
PyMethodDef array_argmin_def = {"argmin", fastcall(method<kArgminBody, kArgmin>), kFlags,
                                "argmin($self, axis=None, *, keepdims=False)\n--\n\n"
                                "Returns the index of the minimum element along a single axis.\n\n"
                                "See [`nuv.argmin()`][nuv.argmin]."};
PyMethodDef array_argmax_def = {"argmax", fastcall(method<kArgmaxBody, kArgmax>), kFlags,
                                "argmax($self, axis=None, *, keepdims=False)\n--\n\n"
                                "Returns the index of the maximum element along a single axis.\n\n"
                                "See [`nuv.argmax()`][nuv.argmax]."};
PyMethodDef array_all_def = {
    "all", fastcall(method<kAllBody, kAll>), kFlags,
    "all($self, axis=None, *, keepdims=False)\n--\n\n"
    "Reduces one or more axes with logical AND: returns `True` if all elements are "
    "truthy.\n\nSee [`nuv.all()`][nuv.all]."};
PyMethodDef array_any_def = {
    "any", fastcall(method<kAnyBody, kAny>), kFlags,
    "any($self, axis=None, *, keepdims=False)\n--\n\n"
    "Reduces one or more axes with logical OR: returns `True` if any element is "
    "truthy.\n\nSee [`nuv.any()`][nuv.any]."};

}  // namespace nuv::py
