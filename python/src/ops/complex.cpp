// Complex-part entry points over the parts' dispatch tables.
#include "ops/complex.hpp"

#include "nuv/ops/complex.hpp"
#include "ops/unary.hpp"
#include "stubs/source.hpp"

namespace nuv::py {

namespace table = ops::complex;
using ops::common::NoExtra;

Ref real(PyObject* array) {
  return dispatch_unary(table::real::dispatch_table(), array, NoExtra{});
}
Ref imag(PyObject* array) {
  return dispatch_unary(table::imag::dispatch_table(), array, NoExtra{});
}

namespace {
constexpr int kFlags = METH_FASTCALL | METH_KEYWORDS;
constexpr char kReal[] = "real";
constexpr char kImag[] = "imag";

#define NUV_PART_DOC                                                                 \
  "Supported types: Complex<f32> (giving f32) and Complex<f64> (giving f64) only;\n" \
  "real arrays are refused. The part is copied bit for bit (signed zeros and NaN\n"  \
  "payloads included). The result is a lazy Array.\n"
}  // namespace

NUV_STUB_SOURCE(imag_def)
PyMethodDef imag_def = {"imag", as_fastcall(unary_function<imag, kImag>), kFlags,
                        "imag(array)\n--\n\n"
                        "The imaginary part of each complex element, in the component "
                        "type.\n\n" NUV_PART_DOC};
NUV_STUB_SOURCE(real_def)
PyMethodDef real_def = {
    "real", as_fastcall(unary_function<real, kReal>), kFlags,
    "real(array)\n--\n\n"
    "The real part of each complex element, in the component type.\n\n" NUV_PART_DOC};

PyObject* array_get_real(PyObject* self, void*) {
  return unary_getter<real>(self, nullptr);
}
PyObject* array_get_imag(PyObject* self, void*) {
  return unary_getter<imag>(self, nullptr);
}
const char* const array_real_doc = "The real part of a complex array, lazily; see `nuv.real`.";
const char* const array_imag_doc = "The imaginary part of a complex array, lazily; see `nuv.imag`.";

}  // namespace nuv::py
