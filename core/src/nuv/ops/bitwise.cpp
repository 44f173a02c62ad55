// The dispatch tables of the bitwise operations, in promotion order: bool
// first where it is offered, then the unsigned type of each width before the
// signed one, except the rotations, which list the signed one first. The
// logical operations have the single bool entry, reached by an Unsafe cast.
#include "nuv/ops/bitwise.hpp"

#include "nuv/ops/common/type_groups.hpp"

namespace nuv::ops::bitwise {

namespace {

using common::CastKind;
using common::Integers;
using common::same_type_table;
using common::SignedFirstIntegers;
using BoolAndIntegers = common::Join<common::Types<bool>, Integers>;

template <template <class> class Node>
common::OpDescriptor<1> exact_unary_table(const char* name, auto group) {
  return common::one_entry_per_type(name, group,
                                    []<class T>() { return op1::new1<Node<T>>(CastKind::Exact); });
}

template <template <class> class Node>
common::OpDescriptor<2> bool_only(const char* name) {
  return {{common::new2<Node<bool>>(CastKind::Unsafe, CastKind::Unsafe)}, name};
}

template <template <class> class Node>
common::OpDescriptor<2> logic_table(const char* name) {
  return same_type_table<Node>(name, BoolAndIntegers{});
}

}  // namespace

#define NUV_BITWISE_TABLE(op, n, make)                 \
  namespace op {                                       \
  const common::OpDescriptor<n>& dispatch_table() {    \
    static const common::OpDescriptor<n> table = make; \
    return table;                                      \
  }                                                    \
  }
NUV_BITWISE_TABLE(bitwise_and, 2, logic_table<And>("bitwise_and"))
NUV_BITWISE_TABLE(bitwise_or, 2, logic_table<Or>("bitwise_or"))
NUV_BITWISE_TABLE(bitwise_xor, 2, logic_table<Xor>("bitwise_xor"))
NUV_BITWISE_TABLE(bitwise_left_shift, 2,
                  same_type_table<BitwiseShiftLeft>("bitwise_left_shift", Integers{}))
NUV_BITWISE_TABLE(bitwise_right_shift, 2,
                  same_type_table<BitwiseShiftRight>("bitwise_right_shift", Integers{}))
NUV_BITWISE_TABLE(bitwise_rotate_left, 2,
                  same_type_table<BitwiseRotateLeft>("bitwise_rotate_left", SignedFirstIntegers{}))
NUV_BITWISE_TABLE(bitwise_rotate_right, 2,
                  same_type_table<BitwiseRotateRight>("bitwise_rotate_right",
                                                      SignedFirstIntegers{}))
NUV_BITWISE_TABLE(bitwise_not, 1, exact_unary_table<Not>("bitwise_not", BoolAndIntegers{}))
NUV_BITWISE_TABLE(count_ones, 1, exact_unary_table<CountOnes>("count_ones", Integers{}))
NUV_BITWISE_TABLE(count_zeros, 1, exact_unary_table<CountZeros>("count_zeros", Integers{}))
NUV_BITWISE_TABLE(leading_zeros, 1, exact_unary_table<LeadingZeros>("leading_zeros", Integers{}))
NUV_BITWISE_TABLE(trailing_zeros, 1, exact_unary_table<TrailingZeros>("trailing_zeros", Integers{}))
NUV_BITWISE_TABLE(reverse_bits, 1, exact_unary_table<ReverseBits>("reverse_bits", Integers{}))
NUV_BITWISE_TABLE(swap_bytes, 1, exact_unary_table<SwapBytes>("swap_bytes", Integers{}))
NUV_BITWISE_TABLE(logical_and, 2, bool_only<And>("logical_and"))
NUV_BITWISE_TABLE(logical_or, 2, bool_only<Or>("logical_or"))
NUV_BITWISE_TABLE(logical_xor, 2, bool_only<Xor>("logical_xor"))
NUV_BITWISE_TABLE(logical_not, 1,
                  (common::OpDescriptor<1>{{op1::new1<Not<bool>>(CastKind::Unsafe)},
                                           "logical_not"}))
#undef NUV_BITWISE_TABLE

}  // namespace nuv::ops::bitwise
