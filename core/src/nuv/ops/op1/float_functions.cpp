// The tables of the operations defined on floats only: sqrt, exp, the
// trigonometric functions and their inverses (Safe: integers and bool promote
// to a float wide enough), floor, ceil and round (Exact: floats only).
#include "nuv/ops/op1/unary.hpp"

namespace nuv::ops::op1 {

namespace {
using common::CastKind;
using common::Floats;
using common::operation_table;
}  // namespace

const common::OpDescriptor<1>& sqrt::dispatch_table() {
  return operation_table<"sqrt">(Floats{}, kernel_entry<SqrtKernel>(CastKind::Safe));
}

const common::OpDescriptor<1>& exp::dispatch_table() {
  return operation_table<"exp">(Floats{}, kernel_entry<ExpKernel>(CastKind::Safe));
}

const common::OpDescriptor<1>& sin::dispatch_table() {
  return operation_table<"sin">(Floats{}, kernel_entry<SinKernel>(CastKind::Safe));
}

const common::OpDescriptor<1>& cos::dispatch_table() {
  return operation_table<"cos">(Floats{}, kernel_entry<CosKernel>(CastKind::Safe));
}

const common::OpDescriptor<1>& tan::dispatch_table() {
  return operation_table<"tan">(Floats{}, kernel_entry<TanKernel>(CastKind::Safe));
}

const common::OpDescriptor<1>& asin::dispatch_table() {
  return operation_table<"asin">(Floats{}, kernel_entry<AsinKernel>(CastKind::Safe));
}

const common::OpDescriptor<1>& acos::dispatch_table() {
  return operation_table<"acos">(Floats{}, kernel_entry<AcosKernel>(CastKind::Safe));
}

const common::OpDescriptor<1>& atan::dispatch_table() {
  return operation_table<"atan">(Floats{}, kernel_entry<AtanKernel>(CastKind::Safe));
}

const common::OpDescriptor<1>& floor::dispatch_table() {
  return operation_table<"floor">(Floats{}, kernel_entry<FloorKernel>(CastKind::Exact));
}

const common::OpDescriptor<1>& ceil::dispatch_table() {
  return operation_table<"ceil">(Floats{}, kernel_entry<CeilKernel>(CastKind::Exact));
}

const common::OpDescriptor<1>& round::dispatch_table() {
  return operation_table<"round">(Floats{}, kernel_entry<RoundKernel>(CastKind::Exact));
}

}  // namespace nuv::ops::op1
