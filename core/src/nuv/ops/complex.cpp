// The tables of real and imag: exactly Complex<f32> and Complex<f64>.
#include "nuv/ops/complex.hpp"

#include "nuv/ops/common/type_groups.hpp"
#include "nuv/ops/registry.hpp"

namespace nuv::ops::complex {

namespace {
using common::CastKind;
}  // namespace

NUV_OPERATION_TABLE(real, common::NativeFloats{}, op1::unary_entry<Real>(CastKind::Exact));

NUV_OPERATION_TABLE(imag, common::NativeFloats{}, op1::unary_entry<Imaginary>(CastKind::Exact));

}  // namespace nuv::ops::complex
