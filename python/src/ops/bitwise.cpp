// Bitwise and logical entry points over their dispatch tables.
#include "ops/bitwise.hpp"

#include "nuv/ops/bitwise.hpp"
#include "ops/common/dispatch.hpp"
#include "ops/unary.hpp"
#include "stubs/source.hpp"

namespace nuv::py {

namespace table = ops::bitwise;

Ref bitwise_and(PyObject* a, PyObject* b) {
  return dispatch_binary(table::bitwise_and::dispatch_table(), a, b);
}
Ref bitwise_or(PyObject* a, PyObject* b) {
  return dispatch_binary(table::bitwise_or::dispatch_table(), a, b);
}
Ref bitwise_xor(PyObject* a, PyObject* b) {
  return dispatch_binary(table::bitwise_xor::dispatch_table(), a, b);
}
Ref bitwise_left_shift(PyObject* a, PyObject* b) {
  return dispatch_binary(table::bitwise_left_shift::dispatch_table(), a, b);
}
Ref bitwise_not(PyObject* array) {
  return dispatch_unary(table::bitwise_not::dispatch_table(), array, ops::common::NoExtra{});
}

namespace {

using UnaryTable = const ops::common::OpDescriptor<1>& (*)();

template <UnaryTable unary_table>
Ref unary_body(PyObject* array) {
  return dispatch_unary(unary_table(), array, ops::common::NoExtra{});
}

template <Ref (*body)(PyObject*, PyObject*)>
PyObject* binary_slot(PyObject* a, PyObject* b) {
  return guarded([&] { return body(a, b); });
}

constexpr int kFlags = METH_FASTCALL | METH_KEYWORDS;

#define NUV_NAME(op) constexpr char k_##op[] = #op;
NUV_NAME(bitwise_and)
NUV_NAME(bitwise_left_shift)
NUV_NAME(bitwise_not)
NUV_NAME(bitwise_or)
NUV_NAME(bitwise_right_shift)
NUV_NAME(bitwise_rotate_left)
NUV_NAME(bitwise_rotate_right)
NUV_NAME(bitwise_xor)
NUV_NAME(count_ones)
NUV_NAME(count_zeros)
NUV_NAME(leading_zeros)
NUV_NAME(logical_and)
NUV_NAME(logical_not)
NUV_NAME(logical_or)
NUV_NAME(logical_xor)
NUV_NAME(reverse_bits)
NUV_NAME(swap_bytes)
NUV_NAME(trailing_zeros)
#undef NUV_NAME

template <BinaryTable binary_table, const char* name>
PyCFunction binary() {
  return fastcall_function(binary_function<binary_table, name>);
}
template <UnaryTable unary_table, const char* name>
PyCFunction unary() {
  return as_fastcall(unary_function<unary_body<unary_table>, name>);
}

#define NUV_INTEGER_PROMOTION_DOC                                                      \
  "Operands of different types are cast to the first common type that both reach\n"    \
  "by the Safe casting rules (u8 with i8 gives i16; u64 with a signed type is not\n"   \
  "supported). Python ints adopt the array's type (a u8 array with 1 computes in\n"    \
  "i16, since a signed value never goes to an unsigned type); two Python ints count\n" \
  "as i64. Shapes broadcast as in NumPy. The result is a lazy Array: nothing is\n"     \
  "computed until it is read.\n\n" NUV_WEAK_INT_DOC

#define NUV_SHIFT_DOC                                                                  \
  "Supported types: u8, i8, u16, i16, u32, i32, u64, i64 (bool operands become u8).\n" \
  "Only the low log2(w) bits of each count are used, w being the width in bits: a\n"   \
  "count of w or more is taken modulo w (1 << 8 is 1 for u8), and a negative count\n"  \
  "by its bit pattern (an i8 count of -1 shifts by 7). NumPy gives 0 (or -1) for\n"    \
  "counts past the width instead.\n\n"

#define NUV_COUNT_DOC                                                                   \
  "Supported types: u8, i8, u16, i16, u32, i32, u64, i64, counted on their w-bit\n"     \
  "two's-complement pattern; bool and floats are not supported. The result is a lazy\n" \
  "u32 Array of the same shape.\n\n"

#define NUV_LOGICAL_DOC                                                               \
  "Every operand is first cast to bool, a number being true when it is not zero (a\n" \
  "complex one when either part is not zero); Python numbers are accepted. Shapes\n"  \
  "broadcast as in NumPy. The result is a lazy bool Array.\n\n"

}  // namespace

NUV_STUB_SOURCE(bitwise_and_def)
PyMethodDef bitwise_and_def = {
    "bitwise_and", binary<table::bitwise_and::dispatch_table, k_bitwise_and>(), kFlags,
    "bitwise_and(a, b)\n--\n\n"
    "Element-wise bitwise AND of two arrays.\n\n"
    "Supported types: bool and the eight integer types; floats are not supported.\n"
    "Arguments: `a`, `b`: arrays, array-likes or scalars.\n\n" NUV_INTEGER_PROMOTION_DOC
    "Example:\n\n"
    "    >>> nuv.bitwise_and(numpy.array([12, 10], dtype=numpy.uint8), numpy.uint8(6)).numpy()\n"
    "    array([4, 2], dtype=uint8)"};

NUV_STUB_SOURCE(bitwise_or_def)
PyMethodDef bitwise_or_def = {
    "bitwise_or", binary<table::bitwise_or::dispatch_table, k_bitwise_or>(), kFlags,
    "bitwise_or(a, b)\n--\n\n"
    "Element-wise bitwise OR of two arrays.\n\n"
    "Supported types: bool and the eight integer types; floats are not supported.\n"
    "Arguments: `a`, `b`: arrays, array-likes or scalars.\n\n" NUV_INTEGER_PROMOTION_DOC
    "Example:\n\n"
    "    >>> nuv.bitwise_or(numpy.array([12, 10], dtype=numpy.uint8), numpy.uint8(1)).numpy()\n"
    "    array([13, 11], dtype=uint8)"};

NUV_STUB_SOURCE(bitwise_xor_def)
PyMethodDef bitwise_xor_def = {
    "bitwise_xor", binary<table::bitwise_xor::dispatch_table, k_bitwise_xor>(), kFlags,
    "bitwise_xor(a, b)\n--\n\n"
    "Element-wise bitwise XOR of two arrays.\n\n"
    "Supported types: bool and the eight integer types; floats are not supported.\n"
    "Arguments: `a`, `b`: arrays, array-likes or scalars.\n\n" NUV_INTEGER_PROMOTION_DOC
    "Example:\n\n"
    "    >>> nuv.bitwise_xor(numpy.array([True, False]), True).numpy()\n"
    "    array([False,  True])"};

NUV_STUB_SOURCE(bitwise_not_def)
PyMethodDef bitwise_not_def = {
    "bitwise_not", unary<table::bitwise_not::dispatch_table, k_bitwise_not>(), kFlags,
    "bitwise_not(array)\n--\n\n"
    "Element-wise bitwise NOT (one's complement).\n\n"
    "Supported types: bool (logical not) and the eight integer types, whose bits are\n"
    "all inverted (-x - 1 for signed types). A Python int counts as i64. The result\n"
    "is a lazy Array of the operand's type.\n\n"
    "Example:\n\n"
    "    >>> nuv.bitwise_not(numpy.array([0, 5], dtype=numpy.int8)).numpy()\n"
    "    array([-1, -6], dtype=int8)"};

NUV_STUB_SOURCE(bitwise_left_shift_def)
PyMethodDef bitwise_left_shift_def = {
    "bitwise_left_shift", binary<table::bitwise_left_shift::dispatch_table, k_bitwise_left_shift>(),
    kFlags,
    "bitwise_left_shift(a, b)\n--\n\n"
    "Element-wise left shift (`a << b`).\n\n"
    "Shifts the bits of `a` up by `b` places, zeros shifted in, bits past the top\n"
    "lost. " NUV_SHIFT_DOC NUV_INTEGER_PROMOTION_DOC};

NUV_STUB_SOURCE(bitwise_right_shift_def)
PyMethodDef bitwise_right_shift_def = {
    "bitwise_right_shift",
    binary<table::bitwise_right_shift::dispatch_table, k_bitwise_right_shift>(), kFlags,
    "bitwise_right_shift(a, b)\n--\n\n"
    "Element-wise right shift (`a >> b`).\n\n"
    "Signed types shift arithmetically (copies of the sign bit come in), unsigned\n"
    "types logically (zeros come in). " NUV_SHIFT_DOC NUV_INTEGER_PROMOTION_DOC};

#define NUV_ROTATE_DOC                                                                 \
  "Supported types: u8, i8, u16, i16, u32, i32, u64, i64 for `a`; the amount `b` is\n" \
  "converted to u32 and must reach it safely (bool, u8, u16, u32 arrays or NumPy\n"    \
  "scalars; a plain Python int is refused, numpy.uint32(n) works, and one above\n"     \
  "the i64 range raises OverflowError as it does not fit u32). The amount is\n"        \
  "taken modulo the width. The result is a lazy Array of the type of `a`; shapes\n"    \
  "broadcast as in NumPy.\n\n" NUV_WEAK_INT_DOC

NUV_STUB_SOURCE(bitwise_rotate_left_def)
PyMethodDef bitwise_rotate_left_def = {
    "bitwise_rotate_left",
    binary<table::bitwise_rotate_left::dispatch_table, k_bitwise_rotate_left>(), kFlags,
    "bitwise_rotate_left(a, b)\n--\n\n"
    "Element-wise bitwise left rotation.\n\n"
    "The bits of `a` move up by `b` places, those leaving the top entering at the\n"
    "bottom. " NUV_ROTATE_DOC
    "Example:\n\n"
    "    >>> nuv.bitwise_rotate_left(numpy.array([129], dtype=numpy.uint8), "
    "numpy.uint32(1)).numpy()\n"
    "    array([3], dtype=uint8)"};

NUV_STUB_SOURCE(bitwise_rotate_right_def)
PyMethodDef bitwise_rotate_right_def = {
    "bitwise_rotate_right",
    binary<table::bitwise_rotate_right::dispatch_table, k_bitwise_rotate_right>(), kFlags,
    "bitwise_rotate_right(a, b)\n--\n\n"
    "Element-wise bitwise right rotation.\n\n"
    "The bits of `a` move down by `b` places, those leaving the bottom entering at\n"
    "the top. " NUV_ROTATE_DOC};

NUV_STUB_SOURCE(count_ones_def)
PyMethodDef count_ones_def = {
    "count_ones", unary<table::count_ones::dispatch_table, k_count_ones>(), kFlags,
    "count_ones(array)\n--\n\n"
    "Counts the number of set bits (`1`s) in each element (population count).\n\n" NUV_COUNT_DOC
    "Example:\n\n"
    "    >>> nuv.count_ones(numpy.array([-1, 3], dtype=numpy.int8)).numpy()\n"
    "    array([8, 2], dtype=uint32)"};

NUV_STUB_SOURCE(count_zeros_def)
PyMethodDef count_zeros_def = {
    "count_zeros", unary<table::count_zeros::dispatch_table, k_count_zeros>(), kFlags,
    "count_zeros(array)\n--\n\n"
    "Counts the number of unset bits (`0`s) in each element.\n\n" NUV_COUNT_DOC};

NUV_STUB_SOURCE(leading_zeros_def)
PyMethodDef leading_zeros_def = {
    "leading_zeros", unary<table::leading_zeros::dispatch_table, k_leading_zeros>(), kFlags,
    "leading_zeros(array)\n--\n\n"
    "Counts the number of leading zero bits in each element.\n\n"
    "Zero gives the width (8, 16, 32 or 64); a negative value gives 0. " NUV_COUNT_DOC};

NUV_STUB_SOURCE(trailing_zeros_def)
PyMethodDef trailing_zeros_def = {
    "trailing_zeros", unary<table::trailing_zeros::dispatch_table, k_trailing_zeros>(), kFlags,
    "trailing_zeros(array)\n--\n\n"
    "Counts the number of trailing zero bits in each element.\n\n"
    "Zero gives the width (8, 16, 32 or 64). " NUV_COUNT_DOC};

NUV_STUB_SOURCE(reverse_bits_def)
PyMethodDef reverse_bits_def = {
    "reverse_bits", unary<table::reverse_bits::dispatch_table, k_reverse_bits>(), kFlags,
    "reverse_bits(array)\n--\n\n"
    "Reverses the bit order of each element.\n\n"
    "Bit i becomes bit w - 1 - i. Supported types: the eight integer types; the result\n"
    "is a lazy Array of the operand's type.\n\n"
    "Example:\n\n"
    "    >>> nuv.reverse_bits(numpy.array([1], dtype=numpy.uint16)).numpy()\n"
    "    array([32768], dtype=uint16)"};

NUV_STUB_SOURCE(swap_bytes_def)
PyMethodDef swap_bytes_def = {
    "swap_bytes", unary<table::swap_bytes::dispatch_table, k_swap_bytes>(), kFlags,
    "swap_bytes(array)\n--\n\n"
    "Reverses the byte order of each element.\n\n"
    "Supported types: the eight integer types (u8 and i8 are returned unchanged); the\n"
    "result is a lazy Array of the operand's type.\n\n"
    "Example:\n\n"
    "    >>> nuv.swap_bytes(numpy.array([258], dtype=numpy.uint16)).numpy()\n"
    "    array([513], dtype=uint16)"};

NUV_STUB_SOURCE(logical_and_def)
PyMethodDef logical_and_def = {"logical_and",
                               binary<table::logical_and::dispatch_table, k_logical_and>(), kFlags,
                               "logical_and(a, b)\n--\n\n"
                               "Element-wise logical AND of two arrays.\n\n" NUV_LOGICAL_DOC};

NUV_STUB_SOURCE(logical_or_def)
PyMethodDef logical_or_def = {"logical_or",
                              binary<table::logical_or::dispatch_table, k_logical_or>(), kFlags,
                              "logical_or(a, b)\n--\n\n"
                              "Element-wise logical OR of two arrays.\n\n" NUV_LOGICAL_DOC};

NUV_STUB_SOURCE(logical_xor_def)
PyMethodDef logical_xor_def = {"logical_xor",
                               binary<table::logical_xor::dispatch_table, k_logical_xor>(), kFlags,
                               "logical_xor(a, b)\n--\n\n"
                               "Element-wise logical XOR of two arrays.\n\n" NUV_LOGICAL_DOC};

NUV_STUB_SOURCE(logical_not_def)
PyMethodDef logical_not_def = {
    "logical_not", unary<table::logical_not::dispatch_table, k_logical_not>(), kFlags,
    "logical_not(array)\n--\n\n"
    "Element-wise logical NOT.\n\n"
    "The operand is first cast to bool (non-zero is true); the result is a lazy bool\n"
    "Array.\n\n"
    "Example:\n\n"
    "    >>> nuv.logical_not([0.0, 2.5]).numpy()\n"
    "    array([ True, False])"};

PyObject* array_nb_lshift(PyObject* a, PyObject* b) {
  return binary_slot<bitwise_left_shift>(a, b);
}
PyObject* array_nb_and(PyObject* a, PyObject* b) {
  return binary_slot<bitwise_and>(a, b);
}
PyObject* array_nb_xor(PyObject* a, PyObject* b) {
  return binary_slot<bitwise_xor>(a, b);
}
PyObject* array_nb_or(PyObject* a, PyObject* b) {
  return binary_slot<bitwise_or>(a, b);
}
PyObject* array_nb_invert(PyObject* array) {
  return unary_slot<bitwise_not>(array);
}

}  // namespace nuv::py
