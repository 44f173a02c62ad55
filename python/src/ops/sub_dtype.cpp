// dtype_sub_field: a lazy view of one named field of a struct-typed array.
#include "nuv/ops/sub_dtype.hpp"
#include "array.hpp"
#include "ops/as_array.hpp"
#include "records/operation.hpp"
#include "util/convert.hpp"
#include "util/error.hpp"

namespace nuv::py {

namespace {

// Takes the field name as a std::string first, then the array, and passes both to make_sub_dtype,
// so a name that cannot be read as str raises before any array conversion is paid for.
Ref dtype_sub_field(PyObject* array, PyObject* sub_field) {
  // The name is checked before the array is converted.
  const std::string name = converting_argument("sub_field", [&] { return extract_str(sub_field); });
  storage::ArrayStorageAny input = any_to_core_array(array).storage();
  // The storage is moved and must not be used after this call; wrap_array turns the resulting node
  // into the Python object that is returned.
  return wrap_array(nuv::Array(ops::sub_dtype::make_sub_dtype(std::move(input), name)));
}

// The rows stand in the order of the C++ parameters of dtype_sub_field; a change to one side needs
// the same change on the other.
constexpr std::array kSubFieldParams{records::positional("array", records::any_type),
                                     records::positional("sub_field", records::str_type)};

}  // namespace

NUV_FUNCTION(dtype_sub_field, Parts, {forward<dtype_sub_field>, kSubFieldParams},
             "Extracts one named field from a struct dtype array.\n\n"
             "`array` must have a struct element type without an inner shape (for example a\n"
             "NumPy structured array); `sub_field` is the field's name, matched exactly. The\n"
             "result is a lazy Array of the same shape whose elements are that field, with the\n"
             "field's own dtype (inner shape and nested structs included).\n\n"
             "Example:\n\n"
             "    >>> a = numpy.array([(1, 10), (2, 20)], dtype=[('x', 'i4'), ('y', 'i4')])\n"
             "    >>> nuv.dtype_sub_field(a, 'y').numpy()\n"
             "    array([10, 20], dtype=int32)");

}  // namespace nuv::py
