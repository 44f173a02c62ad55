// The tables of the operations defined on floats only: sqrt, exp, the
// trigonometric functions and their inverses (Safe: integers and bool promote
// to a float wide enough), floor, ceil and round (Exact: floats only).
#include "nuv/ops/op1/kernels.hpp"
#include "nuv/ops/op1/op1.hpp"
#include "nuv/ops/registry.hpp"

namespace nuv::ops::op1 {

namespace {
using common::CastKind;
using common::Floats;
}  // namespace

NUV_OPERATION_TABLE(sqrt, Floats{}, kernel_entry<SqrtKernel>(CastKind::Safe));

NUV_OPERATION_TABLE(exp, Floats{}, kernel_entry<ExpKernel>(CastKind::Safe));

NUV_OPERATION_TABLE(sin, Floats{}, kernel_entry<SinKernel>(CastKind::Safe));

NUV_OPERATION_TABLE(cos, Floats{}, kernel_entry<CosKernel>(CastKind::Safe));

NUV_OPERATION_TABLE(tan, Floats{}, kernel_entry<TanKernel>(CastKind::Safe));

NUV_OPERATION_TABLE(asin, Floats{}, kernel_entry<AsinKernel>(CastKind::Safe));

NUV_OPERATION_TABLE(acos, Floats{}, kernel_entry<AcosKernel>(CastKind::Safe));

NUV_OPERATION_TABLE(atan, Floats{}, kernel_entry<AtanKernel>(CastKind::Safe));

NUV_OPERATION_TABLE(floor, Floats{}, kernel_entry<FloorKernel>(CastKind::Exact));

NUV_OPERATION_TABLE(ceil, Floats{}, kernel_entry<CeilKernel>(CastKind::Exact));

NUV_OPERATION_TABLE(round, Floats{}, kernel_entry<RoundKernel>(CastKind::Exact));

}  // namespace nuv::ops::op1
