// Comparisons, minimum and maximum as module functions; the comparisons are
// the Array's rich comparison operators too.
#include "nuv/ops/cmp/cmp.hpp"
#include "ops/common/dispatch.hpp"
#include "records/operation.hpp"

namespace nuv::py {

namespace {

namespace table = ops::cmp;
#define NUV_COMPARISON_DOC                                                            \
  "Supported types: bool (compared as 0 and 1), u8, i8, u16, i16, u32, i32, u64,\n"   \
  "i64, f16, f32, f64. Comparisons with NaN are false. Operands of different types\n" \
  "are cast to the first common type that both reach by the Safe casting rules\n"     \
  "(Python numbers adopt the array's type: a u8 array against -1 compares in i16);\n" \
  "shapes broadcast as in NumPy. The result is a lazy bool Array.\n\n" NUV_WEAK_INT_DOC

#define NUV_EXTREMUM_DOC                                                                 \
  "Supported types: bool (as u8), {types, wrapped}. A NaN in either operand gives NaN. " \
  "For f32 and f64 -0.0 counts as smaller\n"                                             \
  "than +0.0; for f16 two equal values give the first operand. Operands of\n"            \
  "different types are cast to the first common type that both reach by the Safe\n"      \
  "casting rules; shapes broadcast as in NumPy. The result is a lazy Array.\n\n" NUV_WEAK_INT_DOC

}  // namespace

NUV_FUNCTION(equal, Comparison, binary<table::equal::dispatch_table>,
             "Element-wise equality test (`a == b`).\n\n" NUV_COMPARISON_DOC
             "Complex<f32> and Complex<f64> are supported too: equal when both parts are.\n\n"
             "Example:\n\n"
             "    >>> nuv.equal(numpy.array([1.0, numpy.nan]), [1, numpy.nan]).numpy()\n"
             "    array([ True, False])",
             {}, {OperatorKind::Compare, Py_EQ, taking_other<"__eq__">}, 34);

NUV_FUNCTION(not_equal, Comparison, binary<table::not_equal::dispatch_table>,
             "Element-wise inequality test (`a != b`).\n\n" NUV_COMPARISON_DOC
             "Complex<f32> and Complex<f64> are supported too; a NaN makes values unequal.\n\n"
             "Example:\n\n"
             "    >>> nuv.not_equal(numpy.array([1.0, numpy.nan]), 1.0).numpy()\n"
             "    array([False,  True])",
             {}, {OperatorKind::Compare, Py_NE, taking_other<"__ne__">}, 35);

NUV_FUNCTION(less, Comparison, binary<table::less::dispatch_table>,
             "Element-wise less-than test (`a < b`).\n\n" NUV_COMPARISON_DOC
             "Example:\n\n"
             "    >>> nuv.less(numpy.array([1, 5], dtype=numpy.uint8), 3).numpy()\n"
             "    array([ True, False])",
             {}, {OperatorKind::Compare, Py_LT, taking_other<"__lt__">}, 30);

NUV_FUNCTION(less_equal, Comparison, binary<table::less_equal::dispatch_table>,
             "Element-wise less-than-or-equal test (`a <= b`).\n\n" NUV_COMPARISON_DOC
             "Example:\n\n"
             "    >>> nuv.less_equal(numpy.array([1, 3]), 3).numpy()\n"
             "    array([ True,  True])",
             {}, {OperatorKind::Compare, Py_LE, taking_other<"__le__">}, 31);

NUV_FUNCTION(greater, Comparison, binary<table::greater::dispatch_table>,
             "Element-wise greater-than test (`a > b`).\n\n" NUV_COMPARISON_DOC
             "Example:\n\n"
             "    >>> nuv.greater(numpy.array([0, 200], dtype=numpy.uint8), -1).numpy()\n"
             "    array([ True,  True])",
             {}, {OperatorKind::Compare, Py_GT, taking_other<"__gt__">}, 32);

NUV_FUNCTION(greater_equal, Comparison, binary<table::greater_equal::dispatch_table>,
             "Element-wise greater-than-or-equal test (`a >= b`).\n\n" NUV_COMPARISON_DOC
             "Example:\n\n"
             "    >>> nuv.greater_equal(numpy.array([1.0, numpy.nan]), 1.0).numpy()\n"
             "    array([ True, False])",
             {}, {OperatorKind::Compare, Py_GE, taking_other<"__ge__">}, 33);

NUV_FUNCTION(maximum, Comparison, binary<table::maximum::dispatch_table>,
             "Element-wise maximum of two arrays.\n\n" NUV_EXTREMUM_DOC
             "Example:\n\n"
             "    >>> nuv.maximum(numpy.array([1.0, numpy.nan]), 2.0).numpy()\n"
             "    array([ 2., nan])");

NUV_FUNCTION(minimum, Comparison, binary<table::minimum::dispatch_table>,
             "Element-wise minimum of two arrays.\n\n" NUV_EXTREMUM_DOC
             "Example:\n\n"
             "    >>> nuv.minimum(numpy.array([1, 5], dtype=numpy.int16), 3).numpy()\n"
             "    array([1, 3], dtype=int16)");

}  // namespace nuv::py
