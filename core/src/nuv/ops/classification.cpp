// The tables of the floating-point tests: exactly f16, f32 and f64.
#include "nuv/ops/classification.hpp"

namespace nuv::ops::classification {

namespace {
using common::CastKind;
using common::Floats;
using common::operation_table;
using op1::kernel_entry;
}  // namespace

const common::OpDescriptor<1>& is_nan::dispatch_table() {
  return operation_table<"is_nan">(Floats{}, kernel_entry<IsNanKernel>(CastKind::Exact));
}

const common::OpDescriptor<1>& is_finite::dispatch_table() {
  return operation_table<"is_finite">(Floats{}, kernel_entry<IsFiniteKernel>(CastKind::Exact));
}

const common::OpDescriptor<1>& is_infinite::dispatch_table() {
  return operation_table<"is_infinite">(Floats{}, kernel_entry<IsInfiniteKernel>(CastKind::Exact));
}

}  // namespace nuv::ops::classification
