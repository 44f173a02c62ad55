// The dispatch tables of the bitwise operations, in promotion order: bool
// first where it is offered, then the unsigned type of each width before the
// signed one, except the rotations, which list the signed one first. The
// logical operations have the single bool entry, reached by an Unsafe cast.
#include "nuv/ops/bitwise.hpp"

#include "nuv/ops/common/type_groups.hpp"
#include "nuv/ops/registry.hpp"

namespace nuv::ops::bitwise {

namespace {
using common::binary_entry;
using common::Bool;
using common::BoolAndIntegers;
using common::CastKind;
using common::Integers;
using common::SignedFirstIntegers;
using op1::unary_entry;
}  // namespace

NUV_OPERATION_TABLE(bitwise_and, BoolAndIntegers{}, binary_entry<And>(CastKind::Safe));

NUV_OPERATION_TABLE(bitwise_or, BoolAndIntegers{}, binary_entry<Or>(CastKind::Safe));

NUV_OPERATION_TABLE(bitwise_xor, BoolAndIntegers{}, binary_entry<Xor>(CastKind::Safe));

NUV_OPERATION_TABLE(bitwise_left_shift, Integers{}, binary_entry<BitwiseShiftLeft>(CastKind::Safe));

NUV_OPERATION_TABLE(bitwise_right_shift, Integers{},
                    binary_entry<BitwiseShiftRight>(CastKind::Safe));

NUV_OPERATION_TABLE(bitwise_rotate_left, SignedFirstIntegers{},
                    binary_entry<BitwiseRotateLeft>(CastKind::Safe));

NUV_OPERATION_TABLE(bitwise_rotate_right, SignedFirstIntegers{},
                    binary_entry<BitwiseRotateRight>(CastKind::Safe));

NUV_OPERATION_TABLE(bitwise_not, BoolAndIntegers{}, unary_entry<Not>(CastKind::Exact));

NUV_OPERATION_TABLE(count_ones, Integers{}, unary_entry<CountOnes>(CastKind::Exact));

NUV_OPERATION_TABLE(count_zeros, Integers{}, unary_entry<CountZeros>(CastKind::Exact));

NUV_OPERATION_TABLE(leading_zeros, Integers{}, unary_entry<LeadingZeros>(CastKind::Exact));

NUV_OPERATION_TABLE(trailing_zeros, Integers{}, unary_entry<TrailingZeros>(CastKind::Exact));

NUV_OPERATION_TABLE(reverse_bits, Integers{}, unary_entry<ReverseBits>(CastKind::Exact));

NUV_OPERATION_TABLE(swap_bytes, Integers{}, unary_entry<SwapBytes>(CastKind::Exact));

NUV_OPERATION_TABLE(logical_and, Bool{}, binary_entry<And>(CastKind::Unsafe));

NUV_OPERATION_TABLE(logical_or, Bool{}, binary_entry<Or>(CastKind::Unsafe));

NUV_OPERATION_TABLE(logical_xor, Bool{}, binary_entry<Xor>(CastKind::Unsafe));

NUV_OPERATION_TABLE(logical_not, Bool{}, unary_entry<Not>(CastKind::Unsafe));

}  // namespace nuv::ops::bitwise
