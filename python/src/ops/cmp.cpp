// Comparison, minimum and maximum entry points over their dispatch tables.
#include "ops/cmp.hpp"

#include "nuv/ops/cmp/cmp.hpp"
#include "ops/common/dispatch.hpp"
#include "stubs/source.hpp"

namespace nuv::py {

namespace table = ops::cmp;

namespace {

constexpr char kEqual[] = "equal";
constexpr char kNotEqual[] = "not_equal";
constexpr char kLess[] = "less";
constexpr char kLessEqual[] = "less_equal";
constexpr char kGreater[] = "greater";
constexpr char kGreaterEqual[] = "greater_equal";
constexpr char kMaximum[] = "maximum";
constexpr char kMinimum[] = "minimum";

constexpr int kFlags = METH_FASTCALL | METH_KEYWORDS;

#define NUV_COMPARISON_DOC                                                            \
  "Supported types: bool (compared as 0 and 1), u8, i8, u16, i16, u32, i32, u64,\n"   \
  "i64, f16, f32, f64. Comparisons with NaN are false. Operands of different types\n" \
  "are cast to the first common type that both reach by the Safe casting rules\n"     \
  "(Python numbers adopt the array's type: a u8 array against -1 compares in i16);\n" \
  "shapes broadcast as in NumPy. The result is a lazy bool Array.\n\n" NUV_WEAK_INT_DOC

#define NUV_EXTREMUM_DOC                                                             \
  "Supported types: bool (as u8), u8, i8, u16, i16, u32, i32, u64, i64, f16, f32,\n" \
  "f64. A NaN in either operand gives NaN. For f32 and f64 -0.0 counts as smaller\n" \
  "than +0.0; for f16 two equal values give the first operand. Operands of\n"        \
  "different types are cast to the first common type that both reach by the Safe\n"  \
  "casting rules; shapes broadcast as in NumPy. The result is a lazy Array.\n\n" NUV_WEAK_INT_DOC

}  // namespace

NUV_STUB_SOURCE(equal_def)
PyMethodDef equal_def = {
    "equal", fastcall_function(binary_function<table::equal::dispatch_table, kEqual>), kFlags,
    "equal(a, b)\n--\n\n"
    "Element-wise equality test (`a == b`).\n\n" NUV_COMPARISON_DOC
    "Complex<f32> and Complex<f64> are supported too: equal when both parts are.\n\n"
    "Example:\n\n"
    "    >>> nuv.equal(numpy.array([1.0, numpy.nan]), [1, numpy.nan]).numpy()\n"
    "    array([ True, False])"};

NUV_STUB_SOURCE(not_equal_def)
PyMethodDef not_equal_def = {
    "not_equal", fastcall_function(binary_function<table::not_equal::dispatch_table, kNotEqual>),
    kFlags,
    "not_equal(a, b)\n--\n\n"
    "Element-wise inequality test (`a != b`).\n\n" NUV_COMPARISON_DOC
    "Complex<f32> and Complex<f64> are supported too; a NaN makes values unequal.\n\n"
    "Example:\n\n"
    "    >>> nuv.not_equal(numpy.array([1.0, numpy.nan]), 1.0).numpy()\n"
    "    array([False,  True])"};

NUV_STUB_SOURCE(less_def)
PyMethodDef less_def = {
    "less", fastcall_function(binary_function<table::less::dispatch_table, kLess>), kFlags,
    "less(a, b)\n--\n\n"
    "Element-wise less-than test (`a < b`).\n\n" NUV_COMPARISON_DOC
    "Example:\n\n"
    "    >>> nuv.less(numpy.array([1, 5], dtype=numpy.uint8), 3).numpy()\n"
    "    array([ True, False])"};

NUV_STUB_SOURCE(less_equal_def)
PyMethodDef less_equal_def = {
    "less_equal", fastcall_function(binary_function<table::less_equal::dispatch_table, kLessEqual>),
    kFlags,
    "less_equal(a, b)\n--\n\n"
    "Element-wise less-than-or-equal test (`a <= b`).\n\n" NUV_COMPARISON_DOC
    "Example:\n\n"
    "    >>> nuv.less_equal(numpy.array([1, 3]), 3).numpy()\n"
    "    array([ True,  True])"};

NUV_STUB_SOURCE(greater_def)
PyMethodDef greater_def = {
    "greater", fastcall_function(binary_function<table::greater::dispatch_table, kGreater>), kFlags,
    "greater(a, b)\n--\n\n"
    "Element-wise greater-than test (`a > b`).\n\n" NUV_COMPARISON_DOC
    "Example:\n\n"
    "    >>> nuv.greater(numpy.array([0, 200], dtype=numpy.uint8), -1).numpy()\n"
    "    array([ True,  True])"};

NUV_STUB_SOURCE(greater_equal_def)
PyMethodDef greater_equal_def = {
    "greater_equal",
    fastcall_function(binary_function<table::greater_equal::dispatch_table, kGreaterEqual>), kFlags,
    "greater_equal(a, b)\n--\n\n"
    "Element-wise greater-than-or-equal test (`a >= b`).\n\n" NUV_COMPARISON_DOC
    "Example:\n\n"
    "    >>> nuv.greater_equal(numpy.array([1.0, numpy.nan]), 1.0).numpy()\n"
    "    array([ True, False])"};

NUV_STUB_SOURCE(maximum_def)
PyMethodDef maximum_def = {
    "maximum", fastcall_function(binary_function<table::maximum::dispatch_table, kMaximum>), kFlags,
    "maximum(a, b)\n--\n\n"
    "Element-wise maximum of two arrays.\n\n" NUV_EXTREMUM_DOC
    "Example:\n\n"
    "    >>> nuv.maximum(numpy.array([1.0, numpy.nan]), 2.0).numpy()\n"
    "    array([ 2., nan])"};

NUV_STUB_SOURCE(minimum_def)
PyMethodDef minimum_def = {
    "minimum", fastcall_function(binary_function<table::minimum::dispatch_table, kMinimum>), kFlags,
    "minimum(a, b)\n--\n\n"
    "Element-wise minimum of two arrays.\n\n" NUV_EXTREMUM_DOC
    "Example:\n\n"
    "    >>> nuv.minimum(numpy.array([1, 5], dtype=numpy.int16), 3).numpy()\n"
    "    array([1, 3], dtype=int16)"};

PyObject* array_richcompare(PyObject* self, PyObject* other, int op) {
  return guarded([&] {
    switch (op) {
      case Py_LT:
        return binary_body<table::less::dispatch_table>(self, other);
      case Py_LE:
        return binary_body<table::less_equal::dispatch_table>(self, other);
      case Py_EQ:
        return binary_body<table::equal::dispatch_table>(self, other);
      case Py_NE:
        return binary_body<table::not_equal::dispatch_table>(self, other);
      case Py_GT:
        return binary_body<table::greater::dispatch_table>(self, other);
      default:
        return binary_body<table::greater_equal::dispatch_table>(self, other);
    }
  });
}

}  // namespace nuv::py
