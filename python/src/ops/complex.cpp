// The complex parts real and imag, as module functions and the Array
// properties of the same names.
#include "ops/complex.hpp"

#include "nuv/ops/complex.hpp"
#include "ops/common/operation.hpp"

namespace nuv::py {

namespace {

namespace table = ops::complex;
using enum stubs::Section;

#define NUV_PART_DOC                                                                \
  "Supported types: {types; Complex<f32> (giving f32); Complex<f64> (giving f64)} " \
  "only;\n"                                                                         \
  "real arrays are refused. The part is copied bit for bit (signed zeros and NaN\n" \
  "payloads included). The result is a lazy Array.\n"

}  // namespace

NUV_FUNCTION(imag, Parts, unary<table::imag::dispatch_table>,
             "The imaginary part of each complex element, in the component "
             "type.\n\n" NUV_PART_DOC);

NUV_FUNCTION(real, Parts, unary<table::real::dispatch_table>,
             "The real part of each complex element, in the component type.\n\n" NUV_PART_DOC);

PyObject* array_get_real(PyObject* self, void*) {
  return call_operator(real_operation, {self});
}
PyObject* array_get_imag(PyObject* self, void*) {
  return call_operator(imag_operation, {self});
}
const char* const array_real_doc = "The real part of a complex array, lazily; see `nuv.real`.";
const char* const array_imag_doc = "The imaginary part of a complex array, lazily; see `nuv.imag`.";

}  // namespace nuv::py
