// The tables of absolute, negative, sign and square, whose entries span the
// integer, float and complex types.
#include "nuv/ops/op1/kernels.hpp"
#include "nuv/ops/op1/op1.hpp"
#include "nuv/ops/registry.hpp"

namespace nuv::ops::op1 {

namespace {
using common::CastKind;
}  // namespace

NUV_OPERATION_TABLE(absolute, common::SignedNumeric{}, kernel_entry<AbsKernel>(CastKind::Exact));

NUV_OPERATION_TABLE(negative, common::SignedNumeric{}, kernel_entry<NegKernel>(CastKind::Safe));

NUV_OPERATION_TABLE(sign, common::Int8FirstOrdered{}, kernel_entry<SignKernel>(CastKind::Safe));

NUV_OPERATION_TABLE(square, common::SignedThenUnsignedNumeric{},
                    kernel_entry<SquareKernel>(CastKind::Exact));

}  // namespace nuv::ops::op1
