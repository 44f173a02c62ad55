// The tables of real and imag: exactly Complex<f32> and Complex<f64>.
#include "nuv/ops/complex.hpp"

#include "nuv/ops/common/type_groups.hpp"

namespace nuv::ops::complex {

namespace {
using common::CastKind;
using common::operation_table;
}  // namespace

const common::OpDescriptor<1>& real::dispatch_table() {
  return operation_table<"real">(common::NativeFloats{}, op1::unary_entry<Real>(CastKind::Exact));
}

const common::OpDescriptor<1>& imag::dispatch_table() {
  return operation_table<"imag">(common::NativeFloats{}, op1::unary_entry<Imaginary>(CastKind::Exact));
}

}  // namespace nuv::ops::complex
