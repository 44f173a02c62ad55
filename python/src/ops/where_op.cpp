// where: no dispatch and no broadcasting; the condition must be bool and x and
// y of one dtype and the condition's shape.
#include <tuple>

#include "array.hpp"
#include "nuv/ops/where_op.hpp"
#include "ops/as_array.hpp"
#include "records/operation.hpp"

namespace nuv::py {

namespace {

Ref where(Arguments arguments) {
  const auto [condition, x, y] = std::tie(arguments[0], arguments[1], arguments[2]);
  // The condition's dtype is checked before x and y are converted.
  ops::IntoType<bool> mask(any_to_core_array(condition).storage());
  storage::ArrayStorageAny xs = any_to_core_array(x).storage();
  storage::ArrayStorageAny ys = any_to_core_array(y).storage();
  return wrap_array(nuv::Array(
      storage::make_any<ops::where_op::Where>(std::move(mask), std::move(xs), std::move(ys))));
}

constexpr std::array kWhereParams{records::positional("condition", records::any_type),
                                  records::positional("x", records::any_type),
                                  records::positional("y", records::any_type)};

}  // namespace

NUV_FUNCTION(where, Selection, {where, kWhereParams},
             "Selects elements element-wise from `x` or `y` based on `condition`.\n\n"
             "Requirements: `condition` must be a bool array; `x` and `y` must have the same\n"
             "dtype (any dtype, struct dtypes included); all three must have the same shape.\n"
             "There is no broadcasting and no type promotion: a Python scalar becomes a\n"
             "zero-dimensional array. The result is a lazy Array with the dtype and block\n"
             "layout of `x`, holding `x`'s element where the condition is true and `y`'s\n"
             "elsewhere. As in NumPy, a condition byte counts as true whenever it is not 0\n"
             "(bool views of other memory may hold bytes such as 2 or 0x80).\n\n"
             "Example:\n\n"
             "    >>> nuv.where(numpy.array([True, False]), numpy.array([1, 2]), numpy.array([9, "
             "9])).numpy()\n"
             "    array([1, 9])");

}  // namespace nuv::py
