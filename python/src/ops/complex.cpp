// The complex parts real and imag, as module functions and the Array
// properties of the same names.
#include "nuv/ops/complex.hpp"
#include "ops/common/dispatch.hpp"
#include "records/member.hpp"

namespace nuv::py {

namespace {

namespace table = ops::complex;
// Registers imag and real as unary operations, each over its own dispatch table, and adds Array
// properties of the same names. The property getters hand `self` to the same operations, so type
// checks and laziness have one source. The docstring text shared by both is a macro because
// adjacent string literals can be joined only at compile time; it stays visible after the
// namespace closes.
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

namespace {

// `self` is the only operand. The second parameter is the closure pointer of CPython's getter
// signature and goes unused.
PyObject* get_real(PyObject* self, void*) {
  return call_operator(real_operation, {self});
}
PyObject* get_imag(PyObject* self, void*) {
  return call_operator(imag_operation, {self});
}

}  // namespace

// The getter is bound to records::array_class, so the property exists on Array only; a NumPy array
// goes through the module function.
NUV_ARRAY_MEMBER(real_part, getter_member("real", get_real, records::array_class,
                                          "The real part of a complex array, lazily; see "
                                          "`nuv.real`.",
                                          6));
NUV_ARRAY_MEMBER(imag_part, getter_member("imag", get_imag, records::array_class,
                                          "The imaginary part of a complex array, lazily; see "
                                          "`nuv.imag`.",
                                          7));

}  // namespace nuv::py
