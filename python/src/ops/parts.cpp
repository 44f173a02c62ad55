// The parts of elements: real and imag of complex ones, as module functions
// and the Array properties of the same names, and one named field of struct
// ones (dtype_sub_field).
#include "array.hpp"
#include "nuv/ops/sub_dtype.hpp"
#include "ops/as_array.hpp"
#include "ops/common/dispatch.hpp"
#include "records/member.hpp"
#include "util/convert.hpp"
#include "util/error.hpp"

namespace nuv::py {

namespace {

// Refusing real arrays differs from NumPy, where the real part of a real array is the array itself
// and its imaginary part is zero.
#define NUV_PART_DOC                                                                \
  "Supported types: {types; Complex<f32> (giving f32); Complex<f64> (giving f64)} " \
  "only;\n"                                                                         \
  "real arrays are refused. The part is copied bit for bit (signed zeros and NaN\n" \
  "payloads included). The result is a lazy Array.\n"

// Builds a lazy node over the input's storage and reads no elements. The name is held in a
// std::string of its own while the array is converted.
Ref dtype_sub_field(PyObject* array, PyObject* sub_field) {
  // The name is checked before the array is converted.
  const std::string name = converting_argument("sub_field", [&] { return extract_str(sub_field); });
  storage::ArrayStorageAny input = any_to_core_array(array).storage();
  return wrap_array(nuv::Array(ops::sub_dtype::make_sub_dtype(std::move(input), name)));
}

constexpr std::array kSubFieldParams{records::positional("array", records::any_type),
                                     records::positional("sub_field", records::str_type)};

}  // namespace

// The operation is found by its name at compile time. For a Complex<f32> element 3+4i the result
// is the f32 value 4.
NUV_FUNCTION(imag, Parts, unary<"imag">,
             "The imaginary part of each complex element, in the component "
             "type.\n\n" NUV_PART_DOC);

NUV_FUNCTION(real, Parts, unary<"real">,
             "The real part of each complex element, in the component type.\n\n" NUV_PART_DOC);

namespace {

// These getters use the operation objects that go with the functions above, so they must come
// after both NUV_FUNCTION lines. Going through call_operator gives the property the same operation
// as nuv.real. The unnamed second parameter is the closure pointer of a Python getter, which is
// not needed.
PyObject* get_real(PyObject* self, void*) {
  return call_operator(real_operation, {self});
}
PyObject* get_imag(PyObject* self, void*) {
  return call_operator(imag_operation, {self});
}

constexpr const char* kRealDoc = "The real part of a complex array, lazily; see `nuv.real`.";
constexpr const char* kImagDoc = "The imaginary part of a complex array, lazily; see `nuv.imag`.";

}  // namespace

// The C++ names end in _part because real and imag already name the functions in this namespace;
// Python sees the plain names.
NUV_ARRAY_MEMBER(real_part, getter_member("real", get_real, records::array_class, kRealDoc));
NUV_ARRAY_MEMBER(imag_part, getter_member("imag", get_imag, records::array_class, kImagDoc));

// Uses forward with an explicit parameter list, not unary, because the second argument is a field
// name and not an array operand. In the example each record holds two 4-byte integers, and 'y'
// selects the second of each: 10 and 20.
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
