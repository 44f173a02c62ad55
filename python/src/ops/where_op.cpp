// where: no dispatch and no broadcasting; the condition must be bool and x and
// y of one dtype and the condition's shape.
#include <optional>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "array.hpp"
#include "dtype.hpp"
#include "nuv/ops/where_op.hpp"
#include "ops/as_array.hpp"
#include "records/operation.hpp"
#include "util/axis.hpp"
#include "util/error.hpp"

namespace nuv::py {

namespace {

bool is_scalar(PyObject* value) {
  return PyBool_Check(value) || PyLong_Check(value) || PyFloat_Check(value) ||
         PyComplex_Check(value) || PyArray_IsScalar(value, Generic);
}

// where does not broadcast, so a scalar given for x or y (or the condition)
// has the wrong shape, and often the wrong dtype; the note says how to make
// the array it stands for. `like` is an operand that is an array. The value
// is broadcast from one element: an array of the whole shape in memory is
// what a user of compressed arrays cannot afford.
std::string scalar_note(const char* name, PyObject* scalar, const storage::ArrayStorageAny& like) {
  const Ref value = checked(PyObject_Repr(scalar));
  const Ref dtype = dtype_to_numpy(like.dtype());
  const Ref dtype_repr = checked(PyObject_Repr(dtype.get()));
  DimDyn ones;
  ones.resize(like.shape().size(), 1);
  return fmt::format(
      "{} is a scalar, which becomes a zero-dimensional array, and where does not broadcast. "
      "Give an array of the shape instead, such as "
      "nuv.broadcast(numpy.full({}, {}, dtype=numpy.{}), {}).",
      name, shape_tuple_text(ones.span()), PyUnicode_AsUTF8(value.get()),
      PyUnicode_AsUTF8(dtype_repr.get()), shape_tuple_text(like.shape()));
}

Ref where(Arguments arguments) {
  const auto [condition, x, y] = std::tie(arguments[0], arguments[1], arguments[2]);
  // The condition's dtype is checked before x and y are converted.
  ops::IntoType<bool> mask(any_to_core_array(condition).storage());
  storage::ArrayStorageAny xs = any_to_core_array(x).storage();
  storage::ArrayStorageAny ys = any_to_core_array(y).storage();
  // The operand an array of the shape would replace, and one that has it.
  const char* scalar_name = nullptr;
  PyObject* scalar = nullptr;
  std::optional<storage::ArrayStorageAny> like;
  if (is_scalar(y) && !is_scalar(x)) {
    scalar_name = "y", scalar = y, like = xs;
  } else if (is_scalar(x) && !is_scalar(y)) {
    scalar_name = "x", scalar = x, like = ys;
  }
  try {
    return wrap_array(nuv::Array(
        storage::make_any<ops::where_op::Where>(std::move(mask), std::move(xs), std::move(ys))));
  } catch (Error& e) {
    if (scalar != nullptr) e.add_note(scalar_note(scalar_name, scalar, *like));
    throw;
  }
}

// Arrays only: a Python scalar is refused when read against an array (where
// does not broadcast), so the stubs let type checkers catch it first.
constexpr records::TypeFn kWhereOperand =
    records::named<"Array | numpy.typing.NDArray[typing.Any] | typing.Sequence[typing.Any]", "nuv",
                   "numpy.typing", "typing">;
constexpr std::array kWhereParams{records::positional("condition", kWhereOperand),
                                  records::positional("x", kWhereOperand),
                                  records::positional("y", kWhereOperand)};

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
