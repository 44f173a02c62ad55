// The dispatch tables of the bitwise operations, in promotion order: bool
// first where it is offered, then the unsigned type of each width before the
// signed one, except the rotations, which list the signed one first. The
// logical operations have the single bool entry, reached by an Unsafe cast.
#include "nuv/ops/bitwise.hpp"

#include "nuv/ops/common/type_groups.hpp"

namespace nuv::ops::bitwise {

namespace {
using common::binary_entry;
using common::Bool;
using common::BoolAndIntegers;
using common::CastKind;
using common::Integers;
using common::operation_table;
using common::SignedFirstIntegers;
using op1::unary_entry;
}  // namespace

const common::OpDescriptor<2>& bitwise_and::dispatch_table() {
  return operation_table<"bitwise_and">(BoolAndIntegers{}, binary_entry<And>(CastKind::Safe));
}

const common::OpDescriptor<2>& bitwise_or::dispatch_table() {
  return operation_table<"bitwise_or">(BoolAndIntegers{}, binary_entry<Or>(CastKind::Safe));
}

const common::OpDescriptor<2>& bitwise_xor::dispatch_table() {
  return operation_table<"bitwise_xor">(BoolAndIntegers{}, binary_entry<Xor>(CastKind::Safe));
}

const common::OpDescriptor<2>& bitwise_left_shift::dispatch_table() {
  return operation_table<"bitwise_left_shift">(Integers{},
                                               binary_entry<BitwiseShiftLeft>(CastKind::Safe));
}

const common::OpDescriptor<2>& bitwise_right_shift::dispatch_table() {
  return operation_table<"bitwise_right_shift">(Integers{},
                                                binary_entry<BitwiseShiftRight>(CastKind::Safe));
}

const common::OpDescriptor<2>& bitwise_rotate_left::dispatch_table() {
  return operation_table<"bitwise_rotate_left">(SignedFirstIntegers{},
                                                binary_entry<BitwiseRotateLeft>(CastKind::Safe));
}

const common::OpDescriptor<2>& bitwise_rotate_right::dispatch_table() {
  return operation_table<"bitwise_rotate_right">(SignedFirstIntegers{},
                                                 binary_entry<BitwiseRotateRight>(CastKind::Safe));
}

const common::OpDescriptor<1>& bitwise_not::dispatch_table() {
  return operation_table<"bitwise_not">(BoolAndIntegers{}, unary_entry<Not>(CastKind::Exact));
}

const common::OpDescriptor<1>& count_ones::dispatch_table() {
  return operation_table<"count_ones">(Integers{}, unary_entry<CountOnes>(CastKind::Exact));
}

const common::OpDescriptor<1>& count_zeros::dispatch_table() {
  return operation_table<"count_zeros">(Integers{}, unary_entry<CountZeros>(CastKind::Exact));
}

const common::OpDescriptor<1>& leading_zeros::dispatch_table() {
  return operation_table<"leading_zeros">(Integers{}, unary_entry<LeadingZeros>(CastKind::Exact));
}

const common::OpDescriptor<1>& trailing_zeros::dispatch_table() {
  return operation_table<"trailing_zeros">(Integers{}, unary_entry<TrailingZeros>(CastKind::Exact));
}

const common::OpDescriptor<1>& reverse_bits::dispatch_table() {
  return operation_table<"reverse_bits">(Integers{}, unary_entry<ReverseBits>(CastKind::Exact));
}

const common::OpDescriptor<1>& swap_bytes::dispatch_table() {
  return operation_table<"swap_bytes">(Integers{}, unary_entry<SwapBytes>(CastKind::Exact));
}

const common::OpDescriptor<2>& logical_and::dispatch_table() {
  return operation_table<"logical_and">(Bool{}, binary_entry<And>(CastKind::Unsafe));
}

const common::OpDescriptor<2>& logical_or::dispatch_table() {
  return operation_table<"logical_or">(Bool{}, binary_entry<Or>(CastKind::Unsafe));
}

const common::OpDescriptor<2>& logical_xor::dispatch_table() {
  return operation_table<"logical_xor">(Bool{}, binary_entry<Xor>(CastKind::Unsafe));
}

const common::OpDescriptor<1>& logical_not::dispatch_table() {
  return operation_table<"logical_not">(Bool{}, unary_entry<Not>(CastKind::Unsafe));
}

}  // namespace nuv::ops::bitwise
