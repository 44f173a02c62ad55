// Bitwise and logical operations as module functions; AND, OR, XOR, NOT and
// the left shift are Array operators too.
#include "ops/common/dispatch.hpp"
#include "records/operation.hpp"

namespace nuv::py {

namespace {

// Registers the bitwise, shift, rotation, bit-counting and logical operations; no element is
// computed here. Each entry passes the operation's name as a template argument to `binary` or
// `unary`, so the string has to match the name under which the operation is known there. AND, OR,
// XOR, NOT and the left shift also give an operator slot, and the remaining entries are plain
// functions. The texts are put together at compile time from the shared macros, which join
// neighbouring string literals.
#define NUV_INTEGER_PROMOTION_DOC                                                      \
  "Operands of different types are cast to the first common type that both reach\n"    \
  "by the Safe casting rules (u8 with i8 gives i16; u64 with a signed type is not\n"   \
  "supported). Python ints adopt the array's type (a u8 array with 1 computes in\n"    \
  "i16, since a signed value never goes to an unsigned type); two Python ints count\n" \
  "as i64. Shapes broadcast as in NumPy. The result is a lazy Array: nothing is\n"     \
  "computed until it is read.\n\n" NUV_WEAK_INT_DOC

// Keeping the low log2(w) bits is the same as taking the count modulo w, since the widths are
// powers of two. For u32 that is 5 bits, so a count of 35 shifts by 3. The text starts in
// mid-paragraph and ends with a blank line, so it has to follow a sentence and precede a new
// paragraph.
#define NUV_SHIFT_DOC                                                                 \
  "Supported types: {types} (bool operands become u8).\n"                             \
  "Only the low log2(w) bits of each count are used, w being the width in bits: a\n"  \
  "count of w or more is taken modulo w (1 << 8 is 1 for u8), and a negative count\n" \
  "by its bit pattern (an i8 count of -1 shifts by 7). NumPy gives 0 (or -1) for\n"   \
  "counts past the width instead.\n\n"

// The preprocessor does not touch {types}; it stays in the string as a placeholder. The pattern
// rule makes counts depend on the width: -1 has 8 set bits as i8 but 64 as i64.
#define NUV_COUNT_DOC                                                                   \
  "Supported types: {types}, counted on their w-bit\n"                                  \
  "two's-complement pattern; bool and floats are not supported. The result is a lazy\n" \
  "u32 Array of the same shape.\n\n"

// The cast to bool comes before the operation, so different numeric types need no common type
// among themselves, unlike in the bitwise operations.
#define NUV_LOGICAL_DOC                                                               \
  "Every operand is first cast to bool, a number being true when it is not zero (a\n" \
  "complex one when either part is not zero); Python numbers are accepted. Shapes\n"  \
  "broadcast as in NumPy. The result is a lazy bool Array.\n\n"

}  // namespace

// In the example 12 is 1100, 10 is 1010 and 6 is 0110, which leaves 0100 and 0010, that is 4 and
// 2. The single slot Py_nb_and serves both `a & b` and the reflected form, where the Array is on
// the right, hence the pair of names.
NUV_FUNCTION(bitwise_and, Bitwise, binary<"bitwise_and">,
             "Element-wise bitwise AND of two arrays.\n\n"
             "Supported types: {types:the eight integer types}; floats are not supported.\n"
             "Arguments: `a`, `b`: arrays, array-likes or scalars.\n\n" NUV_INTEGER_PROMOTION_DOC
             "Example:\n\n"
             "    >>> nuv.bitwise_and(numpy.array([12, 10], dtype=numpy.uint8), "
             "numpy.uint8(6)).numpy()\n"
             "    array([4, 2], dtype=uint8)",
             {}, {OperatorKind::Binary, Py_nb_and, reflected_pair<"__and__", "__rand__">});

// The example sets the lowest bit: 1100 becomes 1101, which is 13, and 1010 becomes 1011, which is
// 11.
NUV_FUNCTION(bitwise_or, Bitwise, binary<"bitwise_or">,
             "Element-wise bitwise OR of two arrays.\n\n"
             "Supported types: {types:the eight integer types}; floats are not supported.\n"
             "Arguments: `a`, `b`: arrays, array-likes or scalars.\n\n" NUV_INTEGER_PROMOTION_DOC
             "Example:\n\n"
             "    >>> nuv.bitwise_or(numpy.array([12, 10], dtype=numpy.uint8), "
             "numpy.uint8(1)).numpy()\n"
             "    array([13, 11], dtype=uint8)",
             {}, {OperatorKind::Binary, Py_nb_or, reflected_pair<"__or__", "__ror__">});

// XOR is symmetric, so the reflected form gives the same values as the direct one. Both names are
// still needed, since the interpreter exposes them separately for the one slot.
NUV_FUNCTION(bitwise_xor, Bitwise, binary<"bitwise_xor">,
             "Element-wise bitwise XOR of two arrays.\n\n"
             "Supported types: {types:the eight integer types}; floats are not supported.\n"
             "Arguments: `a`, `b`: arrays, array-likes or scalars.\n\n" NUV_INTEGER_PROMOTION_DOC
             "Example:\n\n"
             "    >>> nuv.bitwise_xor(numpy.array([True, False]), True).numpy()\n"
             "    array([False,  True])",
             {}, {OperatorKind::Binary, Py_nb_xor, reflected_pair<"__xor__", "__rxor__">});

// A unary operator has no reflected form, so a single name is given. For the example, 5 is
// 00000101 as i8 and its inverse 11111010 is -6, in line with -x - 1.
NUV_FUNCTION(bitwise_not, Bitwise, unary<"bitwise_not">,
             "Element-wise bitwise NOT (one's complement).\n\n"
             "Supported types: {types:the eight integer types; bool (logical not)}, "
             "whose bits are\n"
             "all inverted (-x - 1 for signed types). A Python int counts as i64. The result\n"
             "is a lazy Array of the operand's type.\n\n"
             "Example:\n\n"
             "    >>> nuv.bitwise_not(numpy.array([0, 5], dtype=numpy.int8)).numpy()\n"
             "    array([-1, -6], dtype=int8)",
             {}, {OperatorKind::Unary, Py_nb_invert, taking_none<"__invert__">});

// Operand order matters in the reflected form: with an element of 3, `2 << a` gives 16 while `a <<
// 2` gives 12. Swapping the two names would therefore change results, unlike for AND, OR and XOR.
NUV_FUNCTION(bitwise_left_shift, Bitwise, binary<"bitwise_left_shift">,
             "Element-wise left shift (`a << b`).\n\n"
             "Shifts the bits of `a` up by `b` places, zeros shifted in, bits past the top\n"
             "lost. " NUV_SHIFT_DOC NUV_INTEGER_PROMOTION_DOC,
             {}, {OperatorKind::Binary, Py_nb_lshift, reflected_pair<"__lshift__", "__rlshift__">});

// Has no operator entry, so this line registers the function alone. The type decides what comes in
// at the top: the bits 11111000 shifted by 1 give -4 from -8 as i8, but 124 from 248 as u8.
NUV_FUNCTION(bitwise_right_shift, Bitwise, binary<"bitwise_right_shift">,
             "Element-wise right shift (`a >> b`).\n\n"
             "Signed types shift arithmetically (copies of the sign bit come in), unsigned\n"
             "types logically (zeros come in). " NUV_SHIFT_DOC NUV_INTEGER_PROMOTION_DOC);

// Follows different type rules from the shifts: the amount is converted to u32 by itself and never
// affects the result type, so the promotion text of the other binary operations is not used here.
#define NUV_ROTATE_DOC                                                              \
  "Supported types: {types} for `a`; the amount `b` is\n"                           \
  "converted to u32 and must reach it safely (bool, u8, u16, u32 arrays or NumPy\n" \
  "scalars; a plain Python int is refused, numpy.uint32(n) works, and one above\n"  \
  "the i64 range raises OverflowError as it does not fit u32). The amount is\n"     \
  "taken modulo the width. The result is a lazy Array of the type of `a`; shapes\n" \
  "broadcast as in NumPy.\n\n" NUV_WEAK_INT_DOC

// In the example 129 is 10000001; the top bit leaves and enters at the bottom, which gives
// 00000011, or 3.
NUV_FUNCTION(bitwise_rotate_left, Bitwise, binary<"bitwise_rotate_left">,
             "Element-wise bitwise left rotation.\n\n"
             "The bits of `a` move up by `b` places, those leaving the top entering at the\n"
             "bottom. " NUV_ROTATE_DOC
             "Example:\n\n"
             "    >>> nuv.bitwise_rotate_left(numpy.array([129], dtype=numpy.uint8), "
             "numpy.uint32(1)).numpy()\n"
             "    array([3], dtype=uint8)");

// Turning right by b equals turning left by w - b. For u8, 129 turned right by 1 is 11000000, or
// 192, the same as turned left by 7.
NUV_FUNCTION(bitwise_rotate_right, Bitwise, binary<"bitwise_rotate_right">,
             "Element-wise bitwise right rotation.\n\n"
             "The bits of `a` move down by `b` places, those leaving the bottom entering at\n"
             "the top. " NUV_ROTATE_DOC);

// The sign bit counts like any other, so -1 as i8 is eight ones and gives 8, while 3 has two.
NUV_FUNCTION(count_ones, Bitwise, unary<"count_ones">,
             "Counts the number of set bits (`1`s) in each element "
             "(population count).\n\n" NUV_COUNT_DOC
             "Example:\n\n"
             "    >>> nuv.count_ones(numpy.array([-1, 3], dtype=numpy.int8)).numpy()\n"
             "    array([8, 2], dtype=uint32)");

// The complement of count_ones within the width: 3 as an 8-bit value has 2 ones and therefore 6
// zeros.
NUV_FUNCTION(count_zeros, Bitwise, unary<"count_zeros">,
             "Counts the number of unset bits (`0`s) in each element.\n\n" NUV_COUNT_DOC);

// The width matters here: 16 is 00010000 as u8 and gives 3, but the same value as u16 gives 11. A
// negative value has its top bit set, hence 0.
NUV_FUNCTION(leading_zeros, Bitwise, unary<"leading_zeros">,
             "Counts the number of leading zero bits in each element.\n\n"
             "Zero gives the width (8, 16, 32 or 64); a negative value gives 0. " NUV_COUNT_DOC);

// Counts from the lowest bit up to the first set one, so 12, which is 1100, gives 2 at any width.
NUV_FUNCTION(trailing_zeros, Bitwise, unary<"trailing_zeros">,
             "Counts the number of trailing zero bits in each element.\n\n"
             "Zero gives the width (8, 16, 32 or 64). " NUV_COUNT_DOC);

// In the example bit 0 moves to bit 15 of a 16-bit value, and 2^15 is 32768. The same 1 as u8
// would move to bit 7 and give 128.
NUV_FUNCTION(reverse_bits, Bitwise, unary<"reverse_bits">,
             "Reverses the bit order of each element.\n\n"
             "Bit i becomes bit w - 1 - i. "
             "Supported types: {types:the eight integer types}; the result\n"
             "is a lazy Array of the operand's type.\n\n"
             "Example:\n\n"
             "    >>> nuv.reverse_bits(numpy.array([1], dtype=numpy.uint16)).numpy()\n"
             "    array([32768], dtype=uint16)");

// In the example 258 is 0x0102 and swaps to 0x0201, which is 513. The values themselves change;
// this is not a change of the dtype's byte order.
NUV_FUNCTION(swap_bytes, Bitwise, unary<"swap_bytes">,
             "Reverses the byte order of each element.\n\n"
             "Supported types: {types:the eight integer types} (u8 and i8 are returned "
             "unchanged); "
             "the\n"
             "result is a lazy Array of the operand's type.\n\n"
             "Example:\n\n"
             "    >>> nuv.swap_bytes(numpy.array([258], dtype=numpy.uint16)).numpy()\n"
             "    array([513], dtype=uint16)");

// Differs from bitwise_and on plain numbers: 1 and 2 are both true, so the logical result is True,
// while their bits have nothing in common and the bitwise result is 0.
NUV_FUNCTION(logical_and, Bitwise, binary<"logical_and">,
             "Element-wise logical AND of two arrays.\n\n" NUV_LOGICAL_DOC);

// One non-zero operand is enough, so 0.0 with 0.5 gives True; fractions count because the test is
// against zero and nothing is rounded first.
NUV_FUNCTION(logical_or, Bitwise, binary<"logical_or">,
             "Element-wise logical OR of two arrays.\n\n" NUV_LOGICAL_DOC);

// Compares truth, not bits: 3 and 5 are both true and give False, whereas bitwise_xor of the same
// numbers gives 6.
NUV_FUNCTION(logical_xor, Bitwise, binary<"logical_xor">,
             "Element-wise logical XOR of two arrays.\n\n" NUV_LOGICAL_DOC);

// Takes floats, which bitwise_not does not list. On integers the two differ as well: 5 gives False
// here and -6 there. It is not tied to an operator, since `~` belongs to bitwise_not.
NUV_FUNCTION(logical_not, Bitwise, unary<"logical_not">,
             "Element-wise logical NOT.\n\n"
             "The operand is first cast to bool (non-zero is true); the result is a lazy bool\n"
             "Array.\n\n"
             "Example:\n\n"
             "    >>> nuv.logical_not([0.0, 2.5]).numpy()\n"
             "    array([ True, False])");

}  // namespace nuv::py
