// Floating-point test entry points over the tests' dispatch tables.
#include "ops/logical1.hpp"

#include "nuv/ops/logical1.hpp"
#include "ops/unary.hpp"
#include "stubs/source.hpp"

namespace nuv::py {

namespace table = ops::logical1;
using ops::common::NoExtra;

Ref is_nan(PyObject* array) {
  return dispatch_unary(table::is_nan::dispatch_table(), array, NoExtra{});
}
Ref is_finite(PyObject* array) {
  return dispatch_unary(table::is_finite::dispatch_table(), array, NoExtra{});
}
Ref is_infinite(PyObject* array) {
  return dispatch_unary(table::is_infinite::dispatch_table(), array, NoExtra{});
}

namespace {

constexpr int kFlags = METH_FASTCALL | METH_KEYWORDS;
constexpr char kIsNan[] = "is_nan";
constexpr char kIsFinite[] = "is_finite";
constexpr char kIsInfinite[] = "is_infinite";

#define NUV_TYPES_DOC                                                              \
  "Supported types: f16, f32, f64 exactly; integer, bool and complex arrays are\n" \
  "refused (no promotion). The result is a lazy bool Array of the same shape.\n"

}  // namespace

NUV_STUB_SOURCE(is_finite_def)
PyMethodDef is_finite_def = {
    "is_finite", as_fastcall(unary_function<is_finite, kIsFinite>), kFlags,
    "is_finite(array)\n--\n\n"
    "True where the element is neither infinite nor NaN.\n\n" NUV_TYPES_DOC};
NUV_STUB_SOURCE(is_infinite_def)
PyMethodDef is_infinite_def = {"is_infinite", as_fastcall(unary_function<is_infinite, kIsInfinite>),
                               kFlags,
                               "is_infinite(array)\n--\n\n"
                               "True only for +inf and -inf.\n\n" NUV_TYPES_DOC};
NUV_STUB_SOURCE(is_nan_def)
PyMethodDef is_nan_def = {"is_nan", as_fastcall(unary_function<is_nan, kIsNan>), kFlags,
                          "is_nan(array)\n--\n\n"
                          "True where the element is NaN (of either sign, quiet or\n"
                          "signalling).\n\n" NUV_TYPES_DOC};

PyMethodDef array_is_nan_def = {"is_nan", as_fastcall(unary_method<is_nan, kIsNan>), kFlags,
                                "is_nan($self)\n--\n\nTrue where NaN; see `nuv.is_nan`."};
PyMethodDef array_is_finite_def = {
    "is_finite", as_fastcall(unary_method<is_finite, kIsFinite>), kFlags,
    "is_finite($self)\n--\n\nTrue where neither infinite nor NaN; see `nuv.is_finite`."};
PyMethodDef array_is_infinite_def = {
    "is_infinite", as_fastcall(unary_method<is_infinite, kIsInfinite>), kFlags,
    "is_infinite($self)\n--\n\nTrue for +inf and -inf; see `nuv.is_infinite`."};

}  // namespace nuv::py
