// The dispatch tables of the bitwise operations, in promotion order: bool
// first where it is offered, then the unsigned type of each width before the
// signed one, except the rotations, which list the signed one first. The
// logical operations have the single bool entry, reached by an Unsafe cast.
#include "nuv/ops/bitwise.hpp"

namespace nuv::ops::bitwise {

namespace {

using common::CastKind;
using std::int16_t, std::int32_t, std::int64_t, std::int8_t;
using std::uint16_t, std::uint32_t, std::uint64_t, std::uint8_t;

template <template <class> class Node, class... T>
common::OpDescriptor<2> binary_table(const char* name) {
  return {{common::new2<Node<T>>(CastKind::Safe, CastKind::Safe)...}, name};
}

template <template <class> class Node, class... T>
common::OpDescriptor<1> unary_table(const char* name) {
  return {{op1::new1<Node<T>>(CastKind::Exact)...}, name};
}

template <template <class> class Node>
common::OpDescriptor<2> bool_only(const char* name) {
  return {{common::new2<Node<bool>>(CastKind::Unsafe, CastKind::Unsafe)}, name};
}

template <template <class> class Node>
common::OpDescriptor<2> logic_table(const char* name) {
  return binary_table<Node, bool, uint8_t, int8_t, uint16_t, int16_t, uint32_t, int32_t, uint64_t,
                      int64_t>(name);
}

template <template <class> class Node>
common::OpDescriptor<2> shift_table(const char* name) {
  return binary_table<Node, uint8_t, int8_t, uint16_t, int16_t, uint32_t, int32_t, uint64_t,
                      int64_t>(name);
}

template <template <class> class Node>
common::OpDescriptor<2> rotate_table(const char* name) {
  return binary_table<Node, int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t, int64_t,
                      uint64_t>(name);
}

template <template <class> class Node>
common::OpDescriptor<1> integer_unary_table(const char* name) {
  return unary_table<Node, uint8_t, int8_t, uint16_t, int16_t, uint32_t, int32_t, uint64_t,
                     int64_t>(name);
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
NUV_BITWISE_TABLE(bitwise_left_shift, 2, shift_table<BitwiseShiftLeft>("bitwise_left_shift"))
NUV_BITWISE_TABLE(bitwise_right_shift, 2, shift_table<BitwiseShiftRight>("bitwise_right_shift"))
NUV_BITWISE_TABLE(bitwise_rotate_left, 2, rotate_table<BitwiseRotateLeft>("bitwise_rotate_left"))
NUV_BITWISE_TABLE(bitwise_rotate_right, 2, rotate_table<BitwiseRotateRight>("bitwise_rotate_right"))
NUV_BITWISE_TABLE(bitwise_not, 1,
                  (unary_table<Not, bool, uint8_t, int8_t, uint16_t, int16_t, uint32_t, int32_t,
                               uint64_t, int64_t>("bitwise_not")))
NUV_BITWISE_TABLE(count_ones, 1, integer_unary_table<CountOnes>("count_ones"))
NUV_BITWISE_TABLE(count_zeros, 1, integer_unary_table<CountZeros>("count_zeros"))
NUV_BITWISE_TABLE(leading_zeros, 1, integer_unary_table<LeadingZeros>("leading_zeros"))
NUV_BITWISE_TABLE(trailing_zeros, 1, integer_unary_table<TrailingZeros>("trailing_zeros"))
NUV_BITWISE_TABLE(reverse_bits, 1, integer_unary_table<ReverseBits>("reverse_bits"))
NUV_BITWISE_TABLE(swap_bytes, 1, integer_unary_table<SwapBytes>("swap_bytes"))
NUV_BITWISE_TABLE(logical_and, 2, bool_only<And>("logical_and"))
NUV_BITWISE_TABLE(logical_or, 2, bool_only<Or>("logical_or"))
NUV_BITWISE_TABLE(logical_xor, 2, bool_only<Xor>("logical_xor"))
NUV_BITWISE_TABLE(logical_not, 1,
                  (common::OpDescriptor<1>{{op1::new1<Not<bool>>(CastKind::Unsafe)},
                                           "logical_not"}))
#undef NUV_BITWISE_TABLE

}  // namespace nuv::ops::bitwise
