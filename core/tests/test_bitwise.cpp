// Bitwise and logical operations: element rules at their edges, every integer
// type read through its node against a bit-by-bit reference (full chunks and
// the remainder), the tables' orders and cast kinds, and the shared bool nodes.
#include <bitset>
#include <limits>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "dispatch_fixtures.hpp"
#include "error_fixtures.hpp"
#include "nuv/ops/bitwise.hpp"
#include "nuv/ops/registry.hpp"
#include "type_lists.hpp"

using namespace nuv;
using namespace nuv::test;
using namespace nuv::ops::common;
namespace bw = nuv::ops::bitwise;

namespace {

// ---- Element rules at the edges named for them.

TEST(BitwiseKernels, ShiftCountsKeepTheirLowBits) {
  // A count is reduced modulo the width, which keeps its low 3 bits for 8-bit types, 4 for 16, 5
  // for 32 and 6 for 64. Shifting the uint8_t 1 by 9 therefore uses 9 & 7 = 1 and gives 2.
  constexpr bw::ShiftLeftKernel shl;
  constexpr bw::ShiftRightKernel shr;
  EXPECT_EQ(shl(std::uint8_t{1}, std::uint8_t{7}), 128);
  EXPECT_EQ(shl(std::uint8_t{1}, std::uint8_t{8}), 1);
  EXPECT_EQ(shl(std::uint8_t{1}, std::uint8_t{9}), 2);
  // 3 << 7 is 384, and only the low eight bits stay: 128.
  EXPECT_EQ(shl(std::uint8_t{3}, std::uint8_t{7}), 128);
  EXPECT_EQ(shl(std::uint8_t{255}, std::uint8_t{255}), 128);
  // As a byte, -1 is 0xFF, whose low three bits are 7. The set bit lands in the sign position, so
  // the result reads as -128.
  EXPECT_EQ(shl(std::int8_t{1}, std::int8_t{-1}), -128);
  EXPECT_EQ(shl(std::int8_t{-1}, std::int8_t{-128}), -1);  // count -128 is 0
  EXPECT_EQ(shl(std::uint16_t{0xFFFF}, std::uint16_t{15}), 0x8000);
  EXPECT_EQ(shl(std::int16_t{-1}, std::int16_t{15}), std::numeric_limits<std::int16_t>::min());
  EXPECT_EQ(shl(std::uint32_t{1}, std::uint32_t{32}), 1u);
  EXPECT_EQ(shl(std::uint32_t{1}, std::uint32_t{33}), 2u);
  EXPECT_EQ(shl(std::int32_t{1}, std::int32_t{31}), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(shl(std::int64_t{5}, std::int64_t{64}), 5);
  EXPECT_EQ(shl(std::int64_t{-1}, std::int64_t{63}), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(shl(std::uint64_t{1}, ~std::uint64_t{0}), 1ull << 63);

  // Right shifts of signed types copy the sign bit into the vacated places, so -128 moved by 7 is
  // -1. A count of 8 reduces to 0 and leaves the value alone.
  EXPECT_EQ(shr(std::int8_t{-128}, std::int8_t{7}), -1);
  EXPECT_EQ(shr(std::int8_t{-128}, std::int8_t{8}), -128);
  EXPECT_EQ(shr(std::int8_t{-128}, std::int8_t{1}), -64);
  EXPECT_EQ(shr(std::uint8_t{128}, std::uint8_t{7}), 1);
  EXPECT_EQ(shr(std::uint8_t{255}, std::uint8_t{9}), 127);
  EXPECT_EQ(shr(std::int16_t{-1}, std::int16_t{15}), -1);
  EXPECT_EQ(shr(std::uint16_t{0x8000}, std::uint16_t{15}), 1);
  EXPECT_EQ(shr(std::int32_t{-7}, std::int32_t{1}), -4);  // floor, not truncation
  EXPECT_EQ(shr(std::uint32_t{0x80000000u}, std::uint32_t{31}), 1u);
  EXPECT_EQ(shr(std::int64_t{std::numeric_limits<std::int64_t>::min()}, std::int64_t{63}), -1);
  EXPECT_EQ(shr(std::uint64_t{1ull << 63}, std::uint64_t{127}), 1u);
}

TEST(BitwiseKernels, RotationsTakeTheAmountModuloTheWidth) {
  constexpr bw::RotateLeftKernel rotl;
  constexpr bw::RotateRightKernel rotr;
  // 129 is 10000001 in binary. One place to the left wraps the top bit round to bit 0 and gives
  // 00000011, which is 3. An amount of 9 is the same single place.
  EXPECT_EQ(rotl(std::uint8_t{129}, 1), 3);
  EXPECT_EQ(rotl(std::uint8_t{129}, 9), 3);
  EXPECT_EQ(rotl(std::uint8_t{129}, 0), 129);
  EXPECT_EQ(rotr(std::uint8_t{129}, 1), 192);
  EXPECT_EQ(rotr(std::uint8_t{8}, 3), 1);
  EXPECT_EQ(rotr(std::uint8_t{15}, 4), 240);
  // Rotation works on the raw bits and never copies the sign: 0x80 wraps to 0x01.
  EXPECT_EQ(rotl(std::int8_t{-128}, 1), 1);
  EXPECT_EQ(rotl(std::uint32_t{0x80000001u}, 0xFFFFFFFFu), 0xC0000000u);  // 31 places
  EXPECT_EQ(rotr(std::uint64_t{1}, 64), 1u);
  const std::int16_t x = 0x1234;
  EXPECT_EQ(rotl(x, 16), x);
  EXPECT_EQ(rotl(x, 0), x);
  EXPECT_EQ(rotl(x, 17), rotl(x, 1));
  // Turning right by n must equal turning left by the remaining 16 - n places. The odd pattern of
  // x, 0x1234, has no repeat within 16 bits, so a wrong amount can't pass by chance.
  for (std::uint32_t n = 1; n < 16; ++n)
    EXPECT_EQ(rotr(x, n), rotl(x, 16 - n)) << n;
}

TEST(BitwiseKernels, BitCountsAndReversals) {
  constexpr bw::CountOnesKernel ones;
  constexpr bw::CountZerosKernel zeros;
  constexpr bw::LeadingZerosKernel leading;
  constexpr bw::TrailingZerosKernel trailing;
  constexpr bw::ReverseBitsKernel reverse;
  constexpr bw::SwapBytesKernel swap;
  // Counts are taken at the argument's own width. Widening an int8_t of -1 to int first would
  // report 32 ones in place of 8.
  EXPECT_EQ(ones(std::int8_t{-1}), 8u);
  EXPECT_EQ(ones(std::int16_t{-1}), 16u);
  EXPECT_EQ(ones(std::int64_t{-1}), 64u);
  EXPECT_EQ(ones(std::uint16_t{0}), 0u);
  EXPECT_EQ(zeros(std::uint8_t{0}), 8u);
  EXPECT_EQ(zeros(std::int32_t{-1}), 0u);
  EXPECT_EQ(zeros(std::uint64_t{1}), 63u);
  // Zero has no set bit to stop at, so both the leading and the trailing count return the full
  // width.
  EXPECT_EQ(leading(std::uint8_t{0}), 8u);
  EXPECT_EQ(leading(std::uint8_t{1}), 7u);
  EXPECT_EQ(leading(std::int8_t{-1}), 0u);
  EXPECT_EQ(leading(std::int16_t{0}), 16u);
  EXPECT_EQ(leading(std::int32_t{-1}), 0u);
  EXPECT_EQ(leading(std::uint64_t{1}), 63u);
  EXPECT_EQ(trailing(std::uint8_t{0}), 8u);
  EXPECT_EQ(trailing(std::uint16_t{8}), 3u);
  EXPECT_EQ(trailing(std::uint32_t{0}), 32u);
  EXPECT_EQ(trailing(std::int8_t{-128}), 7u);
  EXPECT_EQ(trailing(std::int64_t{0}), 64u);
  EXPECT_EQ(reverse(std::uint8_t{1}), 128);
  // 170 is 10101010 in binary and reads backwards as 01010101, which is 85.
  EXPECT_EQ(reverse(std::uint8_t{170}), 85);
  EXPECT_EQ(reverse(std::int8_t{1}), -128);
  EXPECT_EQ(reverse(std::uint16_t{1}), 32768);
  EXPECT_EQ(reverse(std::uint32_t{0x12345678u}), 0x1E6A2C48u);
  EXPECT_EQ(reverse(std::int64_t{1}), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(swap(std::uint16_t{258}), 513);
  EXPECT_EQ(swap(std::int16_t{255}), -256);
  EXPECT_EQ(swap(std::uint32_t{0x12345678u}), 0x78563412u);
  EXPECT_EQ(swap(std::uint64_t{0x0102030405060708ull}), 0x0807060504030201ull);
  // A single byte has nothing to swap with, so every int8_t value must come back unchanged. The
  // counter is an int because an int8_t could not reach the end value of 128.
  for (int v = -128; v < 128; ++v)
    EXPECT_EQ(swap(static_cast<std::int8_t>(v)), v);
}

TEST(BitwiseKernels, BoolRulesAreTheTruthTables) {
  constexpr bw::AndKernel and_;
  constexpr bw::OrKernel or_;
  constexpr bw::XorKernel xor_;
  constexpr bw::NotKernel not_;
  for (bool a : {false, true}) {
    // Bool needs its own rule: `~` promotes a bool to int, and ~1 is -2, which would convert back
    // to true.
    EXPECT_EQ(not_(a), !a);
    for (bool b : {false, true}) {
      EXPECT_EQ(and_(a, b), a && b);
      EXPECT_EQ(or_(a, b), a || b);
      EXPECT_EQ(xor_(a, b), a != b);
    }
  }
  // For integers, not flips every bit, so x becomes -x - 1 in signed types: 5 gives -6.
  EXPECT_EQ(not_(std::int8_t{0}), -1);
  EXPECT_EQ(not_(std::int8_t{5}), -6);
  EXPECT_EQ(not_(std::uint8_t{0}), 255);
  EXPECT_EQ(not_(std::int32_t{0}), -1);
  EXPECT_EQ(and_(std::int16_t{-1}, std::int16_t{255}), 255);
}

// ---- Every integer type through its node, against a reference that works
// on the bits one at a time. 300 items: full chunks and a remainder for
// every chunk length.

template <class T>
using Pattern = std::bitset<sizeof(T) * 8>;

// Gives the bits of x as a bitset of exactly its width. The cast goes through the unsigned type of
// the same size, so an int8_t of -1 turns into 255 and then into eight set bits.
template <class T>
Pattern<T> pattern(T x) {
  return Pattern<T>(static_cast<unsigned long long>(static_cast<std::make_unsigned_t<T>>(x)));
}
// The inverse of pattern(): the top bit becomes the sign again for signed T, so an int8_t pattern
// with only bit 7 set returns -128. No T is wider than 64 bits here, so to_ullong() has room for
// the whole pattern.
template <class T>
T value(Pattern<T> p) {
  return static_cast<T>(static_cast<std::make_unsigned_t<T>>(p.to_ullong()));
}

// Expected results computed with bitset operations in place of the integer operators that the
// kernels' types offer. Bitset shifts fill with zeros and have no sign, so sign handling is
// spelled out where it matters.
template <class T>
struct Reference {
  static constexpr std::size_t w = sizeof(T) * 8;
  // Reads the count as unsigned before reducing it, so a negative count has a defined meaning: an
  // int8_t of -10 is 246, and 246 % 8 = 6.
  static std::size_t count(T b) { return pattern(b).to_ullong() % w; }
  static T shl(T a, T b) { return value<T>(pattern(a) << count(b)); }
  // The bitset shift brings in zeros, so a negative value gets its top count(b) bits set
  // afterwards. For an int8_t of -128 moved by 7, the shift leaves 00000001 and the loop sets bits
  // 1 to 7, giving -1. With a count of 0 the loop starts at w and does nothing.
  static T shr(T a, T b) {
    Pattern<T> p = pattern(a) >> count(b);
    if (std::is_signed_v<T> && a < 0)
      for (std::size_t i = w - count(b); i < w; ++i)
        p.set(i);
    return value<T>(p);
  }
  static T rotl(T a, std::uint32_t n) {
    // ORs the part that moved with the part that wrapped round. When c is 0, both halves are the
    // unshifted pattern and their OR is a itself.
    const std::size_t c = n % w;
    return value<T>((pattern(a) << c) | (pattern(a) >> ((w - c) % w)));
  }
  static T rotr(T a, std::uint32_t n) {
    const std::size_t c = n % w;
    return value<T>((pattern(a) >> c) | (pattern(a) << ((w - c) % w)));
  }
  static std::uint32_t leading(T x) {
    std::uint32_t n = 0;
    // Walks down from the top bit until it meets a set one. The test on i comes before the
    // decremented index is used, so for zero the walk ends after w steps and returns the width.
    for (std::size_t i = w; i-- > 0 && !pattern(x)[i];)
      ++n;
    return n;
  }
  static std::uint32_t trailing(T x) {
    std::uint32_t n = 0;
    // The bound is tested before the bit is read, so zero stops at w without indexing past the
    // pattern.
    for (std::size_t i = 0; i < w && !pattern(x)[i]; ++i)
      ++n;
    return n;
  }
  static T reverse(T x) {
    Pattern<T> p;
    for (std::size_t i = 0; i < w; ++i)
      p[w - 1 - i] = pattern(x)[i];
    return value<T>(p);
  }
  static T swap(T x) {
    Pattern<T> p;
    // Moves each bit to the mirrored byte while keeping its place inside the byte. For 16 bits,
    // bit 0 goes to (2 - 1 - 0) * 8 + 0 = 8, and bit 9 goes to (2 - 1 - 1) * 8 + 1 = 1.
    for (std::size_t i = 0; i < w; ++i)
      p[(w / 8 - 1 - i / 8) * 8 + i % 8] = pattern(x)[i];
    return value<T>(p);
  }
};

// The generator's sequence is fixed by the standard, so a given seed yields the same data on each
// run and a failure can be repeated. The cast keeps the low bits of each 64-bit draw.
template <class T>
std::vector<T> sample(std::uint64_t seed, std::size_t n) {
  std::mt19937_64 rng(seed);
  std::vector<T> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<T>(rng());
  // The edges first: 0, -1 / max, min, 1 and the top bit alone.
  const T edges[] = {T{0},
                     static_cast<T>(~T{0}),
                     std::numeric_limits<T>::min(),
                     std::numeric_limits<T>::max(),
                     T{1},
                     static_cast<T>(std::make_unsigned_t<T>{1} << (sizeof(T) * 8 - 1))};
  // Overwrites the first six random items, so n must be at least 6. Some edges coincide for a
  // given type: all bits set equals the maximum for unsigned T, and the top bit alone equals the
  // minimum for signed T.
  std::copy(std::begin(edges), std::end(edges), out.begin());
  return out;
}

constexpr std::size_t kItems = 300;
const std::uint64_t kShape[] = {kItems};

// Dispatches the operands through the table, checks the dtype of the resulting node and reads back
// all its items as U. The caller must pass as many operands as the table takes, since the vector's
// size isn't checked. Bool callers give `kind` themselves, because their items are read as
// std::uint8_t.
template <class U, class Table>
std::vector<U> run(const Table& table, std::vector<TestOperand> operands,
                   DtypeScalarKind kind = ScalarTraits<U>::kind) {
  ArrayStorageAny node = [&] {
    // The table's type decides the arity: a two-operand descriptor takes both operands, anything
    // else takes one. The branch must be resolved at compile time, since the two calls need arrays
    // of different sizes.
    if constexpr (std::is_same_v<Table, OpDescriptor<2>>) {
      return dispatch_args(
          table, std::array<TestOperand, 2>{std::move(operands[0]), std::move(operands[1])},
          NoExtra{});
    } else {
      return dispatch_args(table, std::array<TestOperand, 1>{std::move(operands[0])}, NoExtra{});
    }
  }();
  EXPECT_EQ(node.dtype(), Dtype::scalar(kind));
  storage::ReadContext ctx;
  return items_of<U>(read_all(node, ctx));
}

// The shape is the fixed kShape, so `values` must hold exactly kItems items. The dtype follows
// from T; bool data needs the three-argument plain_from instead.
template <class T>
TestOperand over(const std::vector<T>& values) {
  return {plain_from(values, kShape), std::nullopt};
}

template <class T>
class BitwiseTyped : public ::testing::Test {};
using IntegerTypes = nuv::test::TestTypes<nuv::ops::common::Integers>;
// Each test below runs once for every type in the library's own Integers list, so a type added
// there is tested as well.
TYPED_TEST_SUITE(BitwiseTyped, IntegerTypes);

TYPED_TEST(BitwiseTyped, BinaryNodesMatchTheBitReference) {
  using T = TypeParam;
  using R = Reference<T>;
  // Different seeds keep the operands apart, but both samples begin with the same six edges. The
  // minimum is thus also shifted by the minimum, and all bits set by all bits set.
  const std::vector<T> a = sample<T>(1, kItems);
  // Items 100 to 179 are then replaced by the counts -10 to 69, which run past both ends of every
  // width up to 64.
  std::vector<T> b = sample<T>(2, kItems);
  // Counts around the width and negative ones.
  for (std::size_t i = 0; i < 80; ++i)
    b[100 + i] = static_cast<T>(static_cast<int>(i) - 10);
  // Amounts are uint32_t whatever T is, matching the second operand of the rotation tables.
  std::vector<std::uint32_t> amounts(kItems);
  // The first 150 amounts are simply 0 to 149, more than two full turns even at 64 bits. The rest
  // come from b, where a negative value of a signed type wraps to a huge amount: -1 becomes
  // 0xFFFFFFFF.
  for (std::size_t i = 0; i < kItems; ++i)
    amounts[i] = i < 150 ? static_cast<std::uint32_t>(i) : static_cast<std::uint32_t>(b[i]);
  // 2^32 - 1 leaves w - 1 for every width w here, so this item turns by one place in the opposite
  // direction.
  amounts[299] = 0xFFFFFFFFu;

  std::vector<T> and_, or_, xor_, shl, shr, rotl, rotr;
  for (std::size_t i = 0; i < kItems; ++i) {
    and_.push_back(value<T>(pattern(a[i]) & pattern(b[i])));
    or_.push_back(value<T>(pattern(a[i]) | pattern(b[i])));
    xor_.push_back(value<T>(pattern(a[i]) ^ pattern(b[i])));
    shl.push_back(R::shl(a[i], b[i]));
    shr.push_back(R::shr(a[i], b[i]));
    rotl.push_back(R::rotl(a[i], amounts[i]));
    rotr.push_back(R::rotr(a[i], amounts[i]));
  }
  EXPECT_EQ(run<T>(nuv::ops::dispatch_table<"bitwise_and", 2>(), {over(a), over(b)}), and_);
  EXPECT_EQ(run<T>(nuv::ops::dispatch_table<"bitwise_or", 2>(), {over(a), over(b)}), or_);
  EXPECT_EQ(run<T>(nuv::ops::dispatch_table<"bitwise_xor", 2>(), {over(a), over(b)}), xor_);
  EXPECT_EQ(run<T>(nuv::ops::dispatch_table<"bitwise_left_shift", 2>(), {over(a), over(b)}), shl);
  EXPECT_EQ(run<T>(nuv::ops::dispatch_table<"bitwise_right_shift", 2>(), {over(a), over(b)}), shr);
  // The result is read as T although the amounts are uint32_t: a rotation takes its dtype from the
  // value operand.
  EXPECT_EQ(run<T>(nuv::ops::dispatch_table<"bitwise_rotate_left", 2>(), {over(a), over(amounts)}),
            rotl);
  EXPECT_EQ(run<T>(nuv::ops::dispatch_table<"bitwise_rotate_right", 2>(), {over(a), over(amounts)}),
            rotr);
}

TYPED_TEST(BitwiseTyped, UnaryNodesMatchTheBitReference) {
  using T = TypeParam;
  using R = Reference<T>;
  const std::vector<T> x = sample<T>(3, kItems);
  std::vector<T> not_, reverse, swap;
  std::vector<std::uint32_t> ones, zeros, leading, trailing;
  for (T v : x) {
    // The bitset has exactly the width of T, so the complement flips no bits beyond it.
    not_.push_back(value<T>(~pattern(v)));
    reverse.push_back(R::reverse(v));
    swap.push_back(R::swap(v));
    ones.push_back(static_cast<std::uint32_t>(pattern(v).count()));
    zeros.push_back(static_cast<std::uint32_t>(R::w - pattern(v).count()));
    leading.push_back(R::leading(v));
    trailing.push_back(R::trailing(v));
  }
  EXPECT_EQ(run<T>(nuv::ops::dispatch_table<"bitwise_not", 1>(), {over(x)}), not_);
  EXPECT_EQ(run<T>(nuv::ops::dispatch_table<"reverse_bits", 1>(), {over(x)}), reverse);
  EXPECT_EQ(run<T>(nuv::ops::dispatch_table<"swap_bytes", 1>(), {over(x)}), swap);
  // The four counting operations return uint32_t for each input type, 8-bit ones included, and
  // run() checks that dtype as well as the items.
  EXPECT_EQ(run<std::uint32_t>(nuv::ops::dispatch_table<"count_ones", 1>(), {over(x)}), ones);
  EXPECT_EQ(run<std::uint32_t>(nuv::ops::dispatch_table<"count_zeros", 1>(), {over(x)}), zeros);
  EXPECT_EQ(run<std::uint32_t>(nuv::ops::dispatch_table<"leading_zeros", 1>(), {over(x)}), leading);
  EXPECT_EQ(run<std::uint32_t>(nuv::ops::dispatch_table<"trailing_zeros", 1>(), {over(x)}),
            trailing);
}

TEST(BitwiseNodes, BoolNodesOverFullChunksAndTheRemainder) {
  std::vector<std::uint8_t> a(kItems), b(kItems), and_, or_, xor_, not_;
  // The two patterns have different periods, so all four input pairs turn up within the first
  // seven items: (0, 0) at 0, (1, 0) at 3, (1, 1) at 5 and (0, 1) at 6.
  for (std::size_t i = 0; i < kItems; ++i) {
    a[i] = (i * 7 / 3) % 2;
    b[i] = (i / 5) % 2;
    and_.push_back(a[i] & b[i]);
    or_.push_back(a[i] | b[i]);
    xor_.push_back(a[i] ^ b[i]);
    // Subtracting keeps the expected value at 0 or 1, where `~` on the byte would not.
    not_.push_back(1 - a[i]);
  }
  const Dtype boolean = Dtype::scalar(DtypeScalarKind::Bool);
  constexpr DtypeScalarKind kBool = DtypeScalarKind::Bool;
  // Tags the bytes as bool. Without the explicit dtype they would count as u8, and the bitwise
  // tables would be tested on their integer entries.
  auto arr = [&](const std::vector<std::uint8_t>& v) {
    return TestOperand{plain_from(v, kShape, boolean), std::nullopt};
  };
  // The bitwise and the logical table must agree on bool input, so both are held to one expected
  // list. The table's name is printed on failure, since the loop hides which one was used.
  for (const auto* table : {&nuv::ops::dispatch_table<"bitwise_and", 2>(),
                            &nuv::ops::dispatch_table<"logical_and", 2>()})
    EXPECT_EQ(run<std::uint8_t>(*table, {arr(a), arr(b)}, kBool), and_) << table->name;
  for (const auto* table :
       {&nuv::ops::dispatch_table<"bitwise_or", 2>(), &nuv::ops::dispatch_table<"logical_or", 2>()})
    EXPECT_EQ(run<std::uint8_t>(*table, {arr(a), arr(b)}, kBool), or_) << table->name;
  for (const auto* table : {&nuv::ops::dispatch_table<"bitwise_xor", 2>(),
                            &nuv::ops::dispatch_table<"logical_xor", 2>()})
    EXPECT_EQ(run<std::uint8_t>(*table, {arr(a), arr(b)}, kBool), xor_) << table->name;
  for (const auto* table : {&nuv::ops::dispatch_table<"bitwise_not", 1>(),
                            &nuv::ops::dispatch_table<"logical_not", 1>()})
    EXPECT_EQ(run<std::uint8_t>(*table, {arr(a)}, kBool), not_) << table->name;
}

// ---- Tables.

std::string kinds_of(const auto& table, std::size_t operand) {
  // Joins one operand's kinds in table order, so a single string comparison pins down which
  // entries exist and in what sequence.
  std::string out;
  for (const auto& entry : table.entries) {
    if (!out.empty()) out += ' ';
    out += scalar_kind_info(entry.operands[operand].scalar_kind).text;
  }
  return out;
}

template <std::size_t N>
bool all_cast(const OpDescriptor<N>& table, CastKind kind) {
  // An empty table would also return true, so this check only means something next to a kinds_of()
  // comparison.
  for (const auto& entry : table.entries)
    for (const auto& slot : entry.operands)
      if (slot.cast_kind != kind) return false;
  return true;
}

TEST(BitwiseTables, EntriesInPromotionOrderWithTheirCastKinds) {
  const std::string logic = "bool u8 i8 u16 i16 u32 i32 u64 i64";
  const std::string ints = "u8 i8 u16 i16 u32 i32 u64 i64";
  // Rotations list the signed type before the unsigned one at each width, the reverse of the other
  // integer tables.
  const std::string rot = "i8 u8 i16 u16 i32 u32 i64 u64";
  for (const auto* t :
       {&nuv::ops::dispatch_table<"bitwise_and", 2>(), &nuv::ops::dispatch_table<"bitwise_or", 2>(),
        &nuv::ops::dispatch_table<"bitwise_xor", 2>()}) {
    EXPECT_EQ(kinds_of(*t, 0), logic) << t->name;
    EXPECT_EQ(kinds_of(*t, 1), logic) << t->name;
    // Safe casts let operands of other dtypes in where no value can be lost. That is how the
    // shifts, which have no bool entry, still take bool operands as u8.
    EXPECT_TRUE(all_cast(*t, CastKind::Safe)) << t->name;
  }
  for (const auto* t : {&nuv::ops::dispatch_table<"bitwise_left_shift", 2>(),
                        &nuv::ops::dispatch_table<"bitwise_right_shift", 2>()}) {
    EXPECT_EQ(kinds_of(*t, 0), ints) << t->name;
    EXPECT_EQ(kinds_of(*t, 1), ints) << t->name;
    EXPECT_TRUE(all_cast(*t, CastKind::Safe)) << t->name;
  }
  for (const auto* t : {&nuv::ops::dispatch_table<"bitwise_rotate_left", 2>(),
                        &nuv::ops::dispatch_table<"bitwise_rotate_right", 2>()}) {
    EXPECT_EQ(kinds_of(*t, 0), rot) << t->name;
    EXPECT_EQ(kinds_of(*t, 1), "u32 u32 u32 u32 u32 u32 u32 u32") << t->name;
    EXPECT_TRUE(all_cast(*t, CastKind::Safe)) << t->name;
  }
  EXPECT_EQ(kinds_of(nuv::ops::dispatch_table<"bitwise_not", 1>(), 0), logic);
  // Exact means that no operand is converted, so a dtype without its own entry is refused; the
  // refusal test below shows this for f32.
  EXPECT_TRUE(all_cast(nuv::ops::dispatch_table<"bitwise_not", 1>(), CastKind::Exact));
  for (const auto* t :
       {&nuv::ops::dispatch_table<"count_ones", 1>(), &nuv::ops::dispatch_table<"count_zeros", 1>(),
        &nuv::ops::dispatch_table<"leading_zeros", 1>(),
        &nuv::ops::dispatch_table<"trailing_zeros", 1>(),
        &nuv::ops::dispatch_table<"reverse_bits", 1>(),
        &nuv::ops::dispatch_table<"swap_bytes", 1>()}) {
    EXPECT_EQ(kinds_of(*t, 0), ints) << t->name;
    EXPECT_TRUE(all_cast(*t, CastKind::Exact)) << t->name;
  }
  for (const auto* t :
       {&nuv::ops::dispatch_table<"logical_and", 2>(), &nuv::ops::dispatch_table<"logical_or", 2>(),
        &nuv::ops::dispatch_table<"logical_xor", 2>()}) {
    EXPECT_EQ(kinds_of(*t, 0), "bool") << t->name;
    EXPECT_EQ(kinds_of(*t, 1), "bool") << t->name;
    // Unsafe casts let the single bool entry serve other dtypes too, such as the i32 and f64
    // operands in the next test.
    EXPECT_TRUE(all_cast(*t, CastKind::Unsafe)) << t->name;
  }
  EXPECT_EQ(kinds_of(nuv::ops::dispatch_table<"logical_not", 1>(), 0), "bool");
  EXPECT_TRUE(all_cast(nuv::ops::dispatch_table<"logical_not", 1>(), CastKind::Unsafe));
  // The extra parentheses keep the comma of the template argument list from splitting the macro's
  // arguments. EXPECT_STREQ compares the characters, not the pointers.
  EXPECT_STREQ((nuv::ops::dispatch_table<"logical_not", 1>()).name, "logical_not");
}

TEST(BitwiseTables, LogicalEntriesBuildTheBitwiseBoolNodes) {
  // Relies on bool being the first entry of each bitwise table, as the order test above checks.
  // Equal constructors mean that both tables build the very same node.
  const auto& bool_and = nuv::ops::dispatch_table<"bitwise_and", 2>().entries[0];
  EXPECT_EQ((nuv::ops::dispatch_table<"logical_and", 2>()).entries[0].constructor,
            bool_and.constructor);
  EXPECT_EQ((nuv::ops::dispatch_table<"logical_or", 2>()).entries[0].constructor,
            (nuv::ops::dispatch_table<"bitwise_or", 2>()).entries[0].constructor);
  EXPECT_EQ((nuv::ops::dispatch_table<"logical_xor", 2>()).entries[0].constructor,
            (nuv::ops::dispatch_table<"bitwise_xor", 2>()).entries[0].constructor);
  EXPECT_EQ((nuv::ops::dispatch_table<"logical_not", 1>()).entries[0].constructor,
            (nuv::ops::dispatch_table<"bitwise_not", 1>()).entries[0].constructor);

  // An i32 and an f64 operand are cast to bool first (non-zero is true).
  const std::uint64_t shape[] = {4};
  TestOperand a{plain_from(std::vector<std::int32_t>{0, 5, 0, -1}, shape), std::nullopt};
  // 0.5 must count as true, which it would not if it were truncated to an integer first. The
  // operands become {0, 1, 0, 1} and {0, 0, 1, 1}, so only the last item of the AND is true.
  TestOperand b{plain_from(std::vector<double>{0.0, 0.0, 0.5, -2.0}, shape), std::nullopt};
  const ArrayStorageAny node =
      dispatch_args(nuv::ops::dispatch_table<"logical_and", 2>(),
                    std::array<TestOperand, 2>{std::move(a), std::move(b)}, NoExtra{});
  EXPECT_EQ(node.dtype().text(), "bool");
  // Compares the dynamic type of the node behind the pointer, which shows that the logical table
  // ends in the bitwise class for bool.
  EXPECT_EQ(typeid(*node.node()), typeid(ops::IntoTypeDyn<bw::And<bool>>));
  storage::ReadContext ctx;
  EXPECT_EQ(items_of<std::uint8_t>(read_all(node, ctx)), (std::vector<std::uint8_t>{0, 0, 0, 1}));
}

TEST(BitwiseTables, RotationsKeepTheValueTypeAndRefuseSignedAmounts) {
  const std::uint64_t shape[] = {3};
  // Inside this test `value` is the operand and hides the function template of that name. The
  // items become 129 turned by 1 = 3, 1 turned by 9, which is one place, = 2, and 8 turned by 3 =
  // 64.
  TestOperand value{plain_from(std::vector<std::uint8_t>{129, 1, 8}, shape), std::nullopt};
  TestOperand amount{plain_from(std::vector<std::uint8_t>{1, 9, 3}, shape), std::nullopt};
  const ArrayStorageAny node =
      dispatch_args(nuv::ops::dispatch_table<"bitwise_rotate_left", 2>(),
                    std::array<TestOperand, 2>{std::move(value), std::move(amount)}, NoExtra{});
  EXPECT_EQ(node.dtype().text(), "u8");
  storage::ReadContext ctx;
  EXPECT_EQ(items_of<std::uint8_t>(read_all(node, ctx)), (std::vector<std::uint8_t>{3, 2, 64}));

  // The amount 3 would fit in a uint32_t, but the decision rests on the dtype: a signed weak
  // integer has no safe cast to u32. The message shows it as "int", without a width.
  expect_error(
      [&] {
        dispatch_args(
            nuv::ops::dispatch_table<"bitwise_rotate_left", 2>(),
            std::array<TestOperand, 2>{
                TestOperand{plain_from(std::vector<std::uint8_t>{1, 2, 3}, shape), std::nullopt},
                weak_operand<std::int64_t>(3, kRankSigned, shape)},
            NoExtra{});
      },
      ErrorKind::UnsupportedDtype,
      "Op bitwise_rotate_left does not support operands with dtypes [u8, int]");
}

TEST(BitwiseTables, RefusalsNameTheOperationAndOperands) {
  const std::uint64_t shape[] = {2};
  auto f32 = [&] { return TestOperand{plain_from(std::vector<float>{1, 2}, shape), std::nullopt}; };
  auto boolean = [&] {
    return TestOperand{
        plain_from(std::vector<std::uint8_t>{1, 0}, shape, Dtype::scalar(DtypeScalarKind::Bool)),
        std::nullopt};
  };
  auto u64 = [&] {
    return TestOperand{plain_from(std::vector<std::uint64_t>{1, 2}, shape), std::nullopt};
  };
  auto i64 = [&] {
    return TestOperand{plain_from(std::vector<std::int64_t>{1, 2}, shape), std::nullopt};
  };
  // Fixes the error kind, so the cases differ only in the call and in the message they expect.
  auto expect_refused = [](auto call, const char* message) {
    expect_error([&] { call(); }, ErrorKind::UnsupportedDtype, message);
  };
  expect_refused(
      [&] {
        dispatch_args(nuv::ops::dispatch_table<"count_ones", 1>(),
                      std::array<TestOperand, 1>{f32()}, NoExtra{});
      },
      "Op count_ones does not support operands with dtypes [f32]");
  // Bool is refused here because the table has no bool entry and its casts are exact, while the
  // shifts accept it through a safe cast.
  expect_refused(
      [&] {
        dispatch_args(nuv::ops::dispatch_table<"count_ones", 1>(),
                      std::array<TestOperand, 1>{boolean()}, NoExtra{});
      },
      "Op count_ones does not support operands with dtypes [bool]");
  expect_refused(
      [&] {
        dispatch_args(nuv::ops::dispatch_table<"bitwise_not", 1>(),
                      std::array<TestOperand, 1>{f32()}, NoExtra{});
      },
      "Op bitwise_not does not support operands with dtypes [f32]");
  // No integer type in the table holds both ranges: i64 lacks the upper half of u64, and u64 lacks
  // the negative numbers.
  expect_refused(
      [&] {
        dispatch_args(nuv::ops::dispatch_table<"bitwise_and", 2>(),
                      std::array<TestOperand, 2>{u64(), i64()}, NoExtra{});
      },
      "Op bitwise_and does not support operands with dtypes [u64, i64]");
  expect_refused(
      [&] {
        dispatch_args(
            nuv::ops::dispatch_table<"bitwise_left_shift", 2>(),
            std::array<TestOperand, 2>{f32(), weak_operand<std::int64_t>(1, kRankSigned, shape)},
            NoExtra{});
      },
      "Op bitwise_left_shift does not support operands with dtypes [f32, int]");
}

TEST(BitwiseTables, BoolOperandsOfTheShiftsBecomeU8) {
  const std::uint64_t shape[] = {2};
  const Dtype boolean = Dtype::scalar(DtypeScalarKind::Bool);
  const ArrayStorageAny node = dispatch_args(
      nuv::ops::dispatch_table<"bitwise_left_shift", 2>(),
      std::array<TestOperand, 2>{
          TestOperand{plain_from(std::vector<std::uint8_t>{1, 1}, shape, boolean), std::nullopt},
          TestOperand{plain_from(std::vector<std::uint8_t>{0, 1}, shape, boolean), std::nullopt}},
      NoExtra{});
  // 1 << 1 is 2, a result that a bool could not hold, so both the dtype and the items show that
  // the shift was done in u8.
  EXPECT_EQ(node.dtype().text(), "u8");
  storage::ReadContext ctx;
  EXPECT_EQ(items_of<std::uint8_t>(read_all(node, ctx)), (std::vector<std::uint8_t>{1, 2}));
}

}  // namespace
