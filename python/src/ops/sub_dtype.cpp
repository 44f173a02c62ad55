// dtype_sub_field: a lazy view of one named field of a struct-typed array.
#include "ops/sub_dtype.hpp"

#include "array.hpp"
#include "nuv/ops/sub_dtype.hpp"
#include "ops/as_array.hpp"
#include "stubs/source.hpp"
#include "util/args.hpp"
#include "util/convert.hpp"
#include "util/error.hpp"

namespace nuv::py {

namespace {

PyObject* py_dtype_sub_field(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return guarded([&] {
    static const Signature<2> signature{"dtype_sub_field",
                                        {{{"array", true}, {"sub_field", true}}}};
    const auto [array, sub_field] = signature.bind(args, nargs, kwnames);
    // The name is checked before the array is converted.
    const std::string name =
        converting_argument("sub_field", [&] { return extract_str(sub_field); });
    storage::ArrayStorageAny input = any_to_core_array(array).storage();
    return wrap_array(nuv::Array(ops::sub_dtype::make_sub_dtype(std::move(input), name)));
  });
}

}  // namespace

NUV_STUB_SOURCE(dtype_sub_field_def)
PyMethodDef dtype_sub_field_def = {
    "dtype_sub_field",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_dtype_sub_field)),
    METH_FASTCALL | METH_KEYWORDS,
    "dtype_sub_field(array, sub_field)\n--\n\n"
    "Extracts one named field from a struct dtype array.\n\n"
    "`array` must have a struct element type without an inner shape (for example a\n"
    "NumPy structured array); `sub_field` is the field's name, matched exactly. The\n"
    "result is a lazy Array of the same shape whose elements are that field, with the\n"
    "field's own dtype (inner shape and nested structs included).\n\n"
    "Example:\n\n"
    "    >>> a = numpy.array([(1, 10), (2, 20)], dtype=[('x', 'i4'), ('y', 'i4')])\n"
    "    >>> nuv.dtype_sub_field(a, 'y').numpy()\n"
    "    array([10, 20], dtype=int32)"};

}  // namespace nuv::py
