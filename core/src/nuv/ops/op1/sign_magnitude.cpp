// The tables of absolute, negative, sign and square, whose entries span the
// integer, float and complex types.
#include "nuv/ops/op1/unary.hpp"

namespace nuv::ops::op1 {

namespace {
using common::CastKind;
using common::operation_table;
}  // namespace

const common::OpDescriptor<1>& absolute::dispatch_table() {
  return operation_table<"absolute">(common::SignedNumeric{},
                                     kernel_entry<AbsKernel>(CastKind::Exact));
}

const common::OpDescriptor<1>& negative::dispatch_table() {
  return operation_table<"negative">(common::SignedNumeric{},
                                     kernel_entry<NegKernel>(CastKind::Safe));
}

const common::OpDescriptor<1>& sign::dispatch_table() {
  return operation_table<"sign">(common::Int8FirstOrdered{},
                                 kernel_entry<SignKernel>(CastKind::Safe));
}

const common::OpDescriptor<1>& square::dispatch_table() {
  return operation_table<"square">(common::SignedThenUnsignedNumeric{},
                                   kernel_entry<SquareKernel>(CastKind::Exact));
}

}  // namespace nuv::ops::op1
