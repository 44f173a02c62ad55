// where: no dispatch and no broadcasting; the condition must be bool and x and
// y of one dtype and the condition's shape.
#include "ops/where_op.hpp"

#include "array.hpp"
#include "nuv/ops/where_op.hpp"
#include "ops/as_array.hpp"
#include "stubs/source.hpp"
#include "util/args.hpp"
#include "util/error.hpp"

namespace nuv::py {

namespace {

PyObject* py_where(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static const Signature<3> signature{"where", {{{"condition", true}, {"x", true}, {"y", true}}}};
    const auto [condition, x, y] = signature.bind(args, nargs, kwnames);
    // The condition's dtype is checked before x and y are converted.
    ops::IntoType<bool> mask(any_to_core_array(condition).storage());
    storage::ArrayStorageAny xs = any_to_core_array(x).storage();
    storage::ArrayStorageAny ys = any_to_core_array(y).storage();
    return wrap_array(nuv::Array(
        storage::make_any<ops::where_op::Where>(std::move(mask), std::move(xs), std::move(ys))));
  });
}

}  // namespace

NUV_STUB_SOURCE(where_def)
PyMethodDef where_def = {
    "where", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_where)),
    METH_FASTCALL | METH_KEYWORDS,
    "where(condition, x, y)\n--\n\n"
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
    "    array([1, 9])"};

}  // namespace nuv::py
