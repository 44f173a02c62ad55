// The tables of the floating-point tests: exactly f16, f32 and f64.
#include "nuv/ops/classification.hpp"
#include "nuv/ops/registry.hpp"

namespace nuv::ops::classification {

namespace {
using common::CastKind;
using common::Floats;
using op1::kernel_entry;
}  // namespace

NUV_OPERATION_TABLE(is_nan, Floats{}, kernel_entry<IsNanKernel>(CastKind::Exact));

NUV_OPERATION_TABLE(is_finite, Floats{}, kernel_entry<IsFiniteKernel>(CastKind::Exact));

NUV_OPERATION_TABLE(is_infinite, Floats{}, kernel_entry<IsInfiniteKernel>(CastKind::Exact));

}  // namespace nuv::ops::classification
