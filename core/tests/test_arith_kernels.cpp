// Arithmetic nodes read through dispatch: integer wrapping, flooring division
// and its failures, integer and float powers, f16 through f32, the complex
// formulas, and the read path (chunks against remainder, buffer checks).
#include <bit>
#include <cmath>
#include <concepts>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "dispatch_fixtures.hpp"
#include "error_fixtures.hpp"
#include "nuv/ops/op2/arith.hpp"
#include "nuv/ops/registry.hpp"
#include "type_lists.hpp"

using namespace nuv;
using namespace nuv::test;
namespace op2 = nuv::ops::op2;
using ops::common::NoExtra;
using ops::common::OpDescriptor;

namespace {

// Only builds the node. Failures that depend on the values, such as a zero divisor, come up when
// the node is read, which is why read_error can take the finished node.
template <class A, class B>
ArrayStorageAny binary(const OpDescriptor<2>& table, const std::vector<A>& a,
                       const std::vector<B>& b) {
  return ops::common::dispatch_args(
      table, std::array<TestOperand, 2>{array_operand(a), array_operand(b)}, NoExtra{});
}

// U is the expected result type and has to be named by the caller. A wrong dtype is recorded
// without stopping, and the items are then still read as U.
template <class U, class A, class B>
std::vector<U> compute(const OpDescriptor<2>& table, const std::vector<A>& a,
                       const std::vector<B>& b) {
  const ArrayStorageAny node = binary(table, a, b);
  EXPECT_EQ(node.dtype(), Ty<U>::dtype());
  storage::ReadContext ctx;
  return items_of<U>(read_all(node, ctx));
}

// Every ordered pair of edge values, repeated past a few chunks so that pairs
// land in full chunks and in the remainder.
template <class T>
std::pair<std::vector<T>, std::vector<T>> edge_pairs() {
  using L = std::numeric_limits<T>;
  // For unsigned types the negative entries wrap to the top of the range: T(-1) equals the maximum
  // and T(-7) lies six below it.
  const std::vector<T> edges = {
      T(0),  T(1),  T(2), T(3), T(7), T(100), L::max(), T(L::max() - 1), L::min(), T(L::min() + 1),
      T(-1), T(-7), T(-2)};
  std::vector<T> a, b;
  // The size is tested only between rounds, so each round adds the full 13 * 13 = 169 pairs. Three
  // rounds give 507 items, which is three chunks of 128 and a remainder of 123.
  while (a.size() < 3 * 128 + 5) {
    for (T x : edges)
      for (T y : edges) {
        a.push_back(x);
        b.push_back(y);
      }
  }
  return {a, b};
}

template <class T>
class IntegerArithmetic : public ::testing::Test {};
using IntegerTypes = nuv::test::TestTypes<nuv::ops::common::Integers>;
TYPED_TEST_SUITE(IntegerArithmetic, IntegerTypes);

// The expected values are computed in unsigned 64-bit arithmetic, where wrapping is defined,
// unlike signed overflow. For int8, 127 + 1 gives 128, and the cast back to T makes it -128.
TYPED_TEST(IntegerArithmetic, AddSubtractMultiplyWrapModuloTheWidth) {
  using T = TypeParam;
  const auto [a, b] = edge_pairs<T>();
  const auto sum = compute<T>(nuv::ops::dispatch_table<"add", 2>(), a, b);
  const auto difference = compute<T>(nuv::ops::dispatch_table<"subtract", 2>(), a, b);
  const auto product = compute<T>(nuv::ops::dispatch_table<"multiply", 2>(), a, b);
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The low bits of the 64-bit modular result are those of the w-bit one.
    const auto x = static_cast<std::uint64_t>(a[i]);
    const auto y = static_cast<std::uint64_t>(b[i]);
    ASSERT_EQ(sum[i], static_cast<T>(x + y)) << i;
    ASSERT_EQ(difference[i], static_cast<T>(x - y)) << i;
    ASSERT_EQ(product[i], static_cast<T>(x * y)) << i;
  }
}

TYPED_TEST(IntegerArithmetic, FloorDivideRoundsTowardNegativeInfinity) {
  using T = TypeParam;
  auto [a, b] = edge_pairs<T>();
  // Drop the pairs without a quotient; they are tested on their own.
  std::vector<T> x, y;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The signed minimum divided by -1 would be one more than the maximum. The signedness test
    // matters: for unsigned types the same comparison matches 0 divided by the maximum, which has
    // the valid quotient 0.
    const bool overflow =
        std::is_signed_v<T> && a[i] == std::numeric_limits<T>::min() && b[i] == T(-1);
    if (b[i] != 0 && !overflow) {
      x.push_back(a[i]);
      y.push_back(b[i]);
    }
  }
  const auto quotient = compute<T>(nuv::ops::dispatch_table<"floor_divide", 2>(), x, y);
  // The floored quotient is the one whose remainder x - q*y is 0 or has the
  // divisor's sign and a smaller magnitude; checked exactly in 128 bits.
  for (std::size_t i = 0; i < x.size(); ++i) {
    // For -7 // 2 the quotient -4 leaves r = -7 + 8 = 1, which has the divisor's sign and is
    // smaller than 2. A truncated -3 would leave -1 and fail on the sign.
    const __int128 r = __int128(x[i]) - __int128(quotient[i]) * __int128(y[i]);
    const __int128 d = y[i];
    // The magnitudes are compared after negating both when r is negative. Unary plus in the
    // message promotes int8 values, which would otherwise print as characters.
    ASSERT_TRUE(r == 0 || ((r < 0) == (d < 0) && (r < 0 ? -r < -d : r < d)))
        << i << ": " << +x[i] << " // " << +y[i] << " gave " << +quotient[i];
  }
}

// Reads the whole node with a context of its own and returns the error text, or "no error" when
// the read succeeds.
std::string read_error(const ArrayStorageAny& node) {
  storage::ReadContext ctx;
  try {
    read_all(node, ctx);
  } catch (const Error& e) {
    return e.what();
  }
  return "no error";
}

TYPED_TEST(IntegerArithmetic, FloorDivideFailsTheReadWithoutAQuotient) {
  using T = TypeParam;
  // The bad pair sits once in a full chunk and once among the last items.
  for (std::size_t at : {std::size_t(3), std::size_t(200)}) {
    // With 201 items, index 3 falls in the one full chunk of 128 and index 200 is the last item of
    // the remainder. The other pairs are a harmless 9 // 2, so the error can come only from the
    // planted one.
    std::vector<T> a(201, T(9)), b(201, T(2));
    b[at] = 0;
    EXPECT_EQ(read_error(binary(nuv::ops::dispatch_table<"floor_divide", 2>(), a, b)),
              "attempt to divide by zero");
    if constexpr (std::is_signed_v<T>) {
      // Overwrites the zero divisor from the check above, otherwise the division by zero would
      // still be reported.
      b[at] = T(-1);
      a[at] = std::numeric_limits<T>::min();
      EXPECT_EQ(read_error(binary(nuv::ops::dispatch_table<"floor_divide", 2>(), a, b)),
                "attempt to divide with overflow");
    }
  }
}

// Naive repeated multiplication, modulo 2^64, cut to the width.
template <class T>
T power_reference(T base, std::uint64_t e) {
  // Reducing modulo 2^64 on the way does no harm, because 2^w divides 2^64 for the widths tested.
  // A negative base sign-extends in the cast, so its low bits stay right.
  std::uint64_t r = 1;
  for (std::uint64_t k = 0; k < e; ++k)
    r *= static_cast<std::uint64_t>(base);
  return static_cast<T>(r);
}

TYPED_TEST(IntegerArithmetic, PowerWrapsBySquareAndMultiply) {
  using T = TypeParam;
  using E = std::conditional_t<sizeof(T) == 1, std::uint8_t,
                               std::conditional_t<sizeof(T) == 2, std::uint16_t, std::uint32_t>>;
  // Exponents are unsigned, as wide as the base but at most 32 bits, so 64-bit bases take a uint32
  // exponent.
  std::vector<T> bases;
  std::vector<E> exponents;
  // Exponents up to 69 go past the widest type, so powers of 2 wrap to 0 in each width. The 8 * 70
  // = 560 items make four chunks of 128 and a remainder of 48.
  for (T base : {T(0), T(1), T(2), T(3), T(-1), T(-2), T(10), std::numeric_limits<T>::max()})
    for (E e = 0; e < 70; ++e) {
      bases.push_back(base);
      exponents.push_back(e);
    }
  const auto result = compute<T>(nuv::ops::dispatch_table<"power", 2>(), bases, exponents);
  for (std::size_t i = 0; i < bases.size(); ++i)
    ASSERT_EQ(result[i], power_reference(bases[i], exponents[i])) << i;
}

TEST(IntegerArithmeticEdges, NamedCases) {
  const auto& add = nuv::ops::dispatch_table<"add", 2>();
  const auto& mul = nuv::ops::dispatch_table<"multiply", 2>();
  const auto& fdiv = nuv::ops::dispatch_table<"floor_divide", 2>();
  const auto& pow = nuv::ops::dispatch_table<"power", 2>();
  EXPECT_EQ(compute<std::int8_t>(add, std::vector<std::int8_t>{127}, std::vector<std::int8_t>{1}),
            std::vector<std::int8_t>{-128});
  // 65536 * 65536 is 2^32, whose low 32 bits are all zero.
  EXPECT_EQ(compute<std::int32_t>(mul, std::vector<std::int32_t>{65536},
                                  std::vector<std::int32_t>{65536}),
            std::vector<std::int32_t>{0});
  // 16 * 10 = 160, and 160 - 256 = -96.
  EXPECT_EQ(compute<std::int8_t>(mul, std::vector<std::int8_t>{16}, std::vector<std::int8_t>{10}),
            std::vector<std::int8_t>{-96});
  // -7 / 2 is -3.5 and floors to -4, while -7 / -2 is 3.5 and floors to 3. The exact -8 / 2 must
  // not be lowered by a further 1.
  EXPECT_EQ(compute<std::int32_t>(fdiv, std::vector<std::int32_t>{-7, 7, -7, 7, -8, 0},
                                  std::vector<std::int32_t>{2, -2, -2, 2, 2, -3}),
            (std::vector<std::int32_t>{-4, -4, 3, 3, -4, 0}));
  // -128 / 3 is about -42.7 and gives -43; -128 / 127 lies just below -1 and gives -2; 127 / -128
  // lies just above -1 and gives -1.
  EXPECT_EQ(compute<std::int8_t>(fdiv, std::vector<std::int8_t>{-128, -128, 127},
                                 std::vector<std::int8_t>{3, 127, -128}),
            (std::vector<std::int8_t>{-43, -2, -1}));
  // The divisor's bits would read as -1 in a signed type and give -7 instead of 0.
  EXPECT_EQ(compute<std::uint32_t>(fdiv, std::vector<std::uint32_t>{7},
                                   std::vector<std::uint32_t>{4294967295u}),
            std::vector<std::uint32_t>{0});
  // 10^3 = 1000 is 1000 - 1024 = -24 in eight bits. (-2)^7 = -128 just fits, while 2^7 = 128 wraps
  // to the same value.
  EXPECT_EQ(compute<std::int8_t>(pow, std::vector<std::int8_t>{-2, 10, 2},
                                 std::vector<std::uint8_t>{7, 3, 7}),
            (std::vector<std::int8_t>{-128, -24, -128}));
  EXPECT_EQ(compute<std::int32_t>(pow, std::vector<std::int32_t>{2, -2},
                                  std::vector<std::uint32_t>{31, 3}),
            (std::vector<std::int32_t>{std::numeric_limits<std::int32_t>::min(), -8}));
  EXPECT_EQ(
      compute<std::int64_t>(pow, std::vector<std::int64_t>{-1}, std::vector<std::uint32_t>{63}),
      std::vector<std::int64_t>{-1});
}

// ---- floats

template <class T>
class FloatArithmetic : public ::testing::Test {};
using FloatTypes = nuv::test::TestTypes<nuv::ops::common::NativeFloats>;
TYPED_TEST_SUITE(FloatArithmetic, FloatTypes);

TYPED_TEST(FloatArithmetic, IeeeInTheOwnPrecisionOverChunksAndRemainder) {
  using T = TypeParam;
  using L = std::numeric_limits<T>;
  const std::vector<T> edges = {
      T(0),          -T(0),          T(1),          T(-1.5),  T(0.1),
      T(3),          L::max(),       L::lowest(),   L::min(), L::denorm_min(),
      L::infinity(), -L::infinity(), L::quiet_NaN()};
  std::vector<T> a, b;
  // Three rounds of the 13 * 13 pairs give 507 items, so the last round runs into the remainder
  // after three chunks of 128.
  for (int round = 0; round < 3; ++round)
    for (T x : edges)
      for (T y : edges) {
        a.push_back(x);
        b.push_back(y);
      }
  const auto sum = compute<T>(nuv::ops::dispatch_table<"add", 2>(), a, b);
  const auto difference = compute<T>(nuv::ops::dispatch_table<"subtract", 2>(), a, b);
  const auto product = compute<T>(nuv::ops::dispatch_table<"multiply", 2>(), a, b);
  const auto quotient = compute<T>(nuv::ops::dispatch_table<"divide", 2>(), a, b);
  // Compares bits, because == would take -0 and +0 for equal. Two NaNs count as the same whatever
  // their sign and payload.
  auto same = [](T x, T y) {
    using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
    return (std::isnan(x) && std::isnan(y)) || std::bit_cast<Bits>(x) == std::bit_cast<Bits>(y);
  };
  for (std::size_t i = 0; i < a.size(); ++i) {
    // volatile makes the compiler load the operands at run time instead of folding the expected
    // result.
    volatile T x = a[i], y = b[i];
    ASSERT_TRUE(same(sum[i], T(x + y))) << i;
    ASSERT_TRUE(same(difference[i], T(x - y))) << i;
    ASSERT_TRUE(same(product[i], T(x * y))) << i;
    ASSERT_TRUE(same(quotient[i], T(x / y))) << i;
  }
}

TYPED_TEST(FloatArithmetic, PowerWithIntegerAndFloatExponents) {
  using T = TypeParam;
  const T inf = std::numeric_limits<T>::infinity();
  const T nan = std::numeric_limits<T>::quiet_NaN();
  // Anything to the power 0 is 1, even NaN. A zero base with a negative exponent gives an
  // infinity, and with an odd exponent the sign of the zero survives, so -0 ** -3 is -infinity.
  const auto by_int = compute<T>(nuv::ops::dispatch_table<"power", 2>(),
                                 std::vector<T>{2, 0, nan, 2, 3, T(1.5), -T(0), -2},
                                 std::vector<std::int32_t>{-1, -1, 0, -2, 5, 3, -3, 3});
  EXPECT_EQ(by_int[0], T(0.5));
  EXPECT_EQ(by_int[1], inf);
  EXPECT_EQ(by_int[2], T(1));
  EXPECT_EQ(by_int[3], T(0.25));
  EXPECT_EQ(by_int[4], T(243));
  EXPECT_EQ(by_int[5], T(3.375));
  EXPECT_EQ(by_int[6], -inf);
  EXPECT_EQ(by_int[7], T(-8));
  // The exponent -2^31 is exact: 1 ** -2^31 and (-1) ** -2^31 are 1, 2 ** -2^31 is 0.
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  // -2^31 has no positive counterpart in int32, so an implementation that negates the exponent in
  // its own type would overflow here.
  EXPECT_EQ(compute<T>(nuv::ops::dispatch_table<"power", 2>(), std::vector<T>{1, -1, 2},
                       std::vector<std::int32_t>{kMin, kMin, kMin}),
            (std::vector<T>{1, 1, 0}));
  // The exponent nearest to 1/3 is not an integer, so a negative base has no real result and gives
  // NaN. A base of 1 gives 1 even for a NaN exponent.
  const auto by_float = compute<T>(nuv::ops::dispatch_table<"power", 2>(), std::vector<T>{-8, 1, 2},
                                   std::vector<T>{T(1) / T(3), nan, T(0.5)});
  EXPECT_TRUE(std::isnan(by_float[0]));
  EXPECT_EQ(by_float[1], T(1));
  EXPECT_EQ(by_float[2], std::pow(T(2), T(0.5)));
}

// An integer exponent is one call of the C library's f64 pow with the exact
// exponent, rounded once to the base's type, in full chunks and in the
// remainder alike: results that repeated squaring got wrong by many ulp or
// flushed to zero, negative bases of either parity, and every base to the 0.
TYPED_TEST(FloatArithmetic, IntegerExponentsRoundOnceThroughDoublePow) {
  using T = TypeParam;
  using L = std::numeric_limits<T>;
  const std::vector<T> bases = {T(0.9),          T(10),         T(-112.67),     T(1.0000001),
                                T(-0.5),         T(3),          -T(0),          L::min(),
                                L::max(),        L::infinity(), -L::infinity(), L::quiet_NaN(),
                                L::denorm_min(), T(-1),         T(0.1)};
  const std::vector<std::int32_t> exponents = {
      0,     1,    -1,   2,    3,
      -19,   1000, -320, 4097, -4097,
      65536, -2,   31,   -31,  std::numeric_limits<std::int32_t>::max()};
  std::vector<T> a;
  std::vector<std::int32_t> e;
  // One round has 15 * 15 = 225 pairs. Two rounds give 450 items, three chunks of 128 and a
  // remainder of 66.
  while (a.size() < 3 * 128 + 7) {
    for (T x : bases)
      for (std::int32_t n : exponents) {
        a.push_back(x);
        e.push_back(n);
      }
  }
  const auto result = compute<T>(nuv::ops::dispatch_table<"power", 2>(), a, e);
  using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Both conversions to double are exact, for float bases as for int32 exponents, so rounding
    // happens only in pow and in the cast back to T.
    const T want = static_cast<T>(std::pow(static_cast<double>(a[i]), static_cast<double>(e[i])));
    if (std::isnan(want)) {
      ASSERT_TRUE(std::isnan(result[i])) << i;
    } else {
      // The bit comparison also checks the sign of a zero result, as from -0 to an odd positive
      // power.
      ASSERT_EQ(std::bit_cast<Bits>(result[i]), std::bit_cast<Bits>(want))
          << a[i] << " ** " << e[i];
    }
    if (e[i] == 0) ASSERT_EQ(result[i], T(1)) << i;
  }
  // The cases that read wrong before: 0.9 ** 1000 to the ulp, 10 ** -320 a
  // subnormal (f64), and an f32 result below the normal range.
  if constexpr (std::same_as<T, double>) {
    // 10 ** 320 is beyond the f64 range, so taking the reciprocal of the positive power would give
    // 1 / infinity = 0 instead of the subnormal 1e-320.
    EXPECT_EQ(compute<T>(nuv::ops::dispatch_table<"power", 2>(), std::vector<T>{0.9, 10},
                         std::vector<std::int32_t>{1000, -320}),
              (std::vector<T>{1.7478712517226947e-46, 1e-320}));
  } else {
    // The magnitude is about 1e-39, below the smallest normal f32 of about 1.2e-38. The odd
    // exponent keeps the result negative, so the last check also rules out a flush to zero.
    const T tiny = compute<T>(nuv::ops::dispatch_table<"power", 2>(), std::vector<T>{-112.67f},
                              std::vector<std::int32_t>{-19})[0];
    EXPECT_EQ(tiny, static_cast<float>(std::pow(double(-112.67f), -19.0)));
    EXPECT_LT(tiny, 0.0f);
  }
}

// ---- f16 through f32

std::vector<Half> halves(std::initializer_list<std::uint16_t> bits) {
  // Takes raw bit patterns, so signed zeros and particular NaNs can be written down exactly.
  // bits_of goes the other way for the comparisons.
  std::vector<Half> out;
  for (auto b : bits)
    out.push_back(Half{b});
  return out;
}

std::vector<std::uint16_t> bits_of(const std::vector<Half>& values) {
  std::vector<std::uint16_t> out;
  for (Half h : values)
    out.push_back(h.bits);
  return out;
}

TEST(HalfArithmetic, OneF32OperationRoundedToNearestEven) {
  const Half max{0x7BFF};  // 65504
  // 65504 + 16 lies halfway to 2^16 and rounds to even, past the largest value.
  EXPECT_EQ(bits_of(compute<Half>(nuv::ops::dispatch_table<"add", 2>(), std::vector<Half>{max, max},
                                  halves({0x4C00, 0x4B80}))),
            (std::vector<std::uint16_t>{0x7C00, 0x7BFF}));
  // 0x5C00 is 256, and 256 * 256 = 65536 exceeds the largest half, 65504, so the finite f32
  // product becomes infinity when narrowed.
  EXPECT_EQ(bits_of(compute<Half>(nuv::ops::dispatch_table<"multiply", 2>(), halves({0x5C00}),
                                  halves({0x5C00}))),
            std::vector<std::uint16_t>{0x7C00});
  // The pairs are 1 / -0, which is -infinity (0xFC00), and 0 / 0.
  const auto quotient = bits_of(compute<Half>(nuv::ops::dispatch_table<"divide", 2>(),
                                              halves({0x3C00, 0x0000}), halves({0x8000, 0x0000})));
  EXPECT_EQ(quotient[0], 0xFC00);
  // 0/0: a quiet NaN, whose sign is the platform's.
  EXPECT_EQ(quotient[1] & 0x7E00, 0x7E00);
  // A NaN operand stays a quiet NaN keeping its payload.
  EXPECT_EQ(bits_of(compute<Half>(nuv::ops::dispatch_table<"subtract", 2>(), halves({0x7C01}),
                                  halves({0x3C00}))),
            std::vector<std::uint16_t>{0x7E01});
}

TEST(HalfArithmetic, EveryPairOfAChunkMatchesTheF32Rule) {
  std::vector<Half> a, b;
  for (std::uint32_t i = 0; i < 1000; ++i) {
    // The product wraps at 32 bits and is then shifted, so a takes its upper half, while b below
    // takes the low half of another product. This spreads the operands over the bit patterns of
    // f16 without random numbers.
    a.push_back(Half{static_cast<std::uint16_t>(i * 2654435761u >> 16)});
    b.push_back(Half{static_cast<std::uint16_t>(i * 40503u + 7)});
  }
  const auto sum = compute<Half>(nuv::ops::dispatch_table<"add", 2>(), a, b);
  const auto quotient = compute<Half>(nuv::ops::dispatch_table<"divide", 2>(), a, b);
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The expected value widens both operands, does one f32 operation and narrows once.
    const Half s = f32_to_f16(f16_to_f32(a[i]) + f16_to_f32(b[i]));
    const Half q = f32_to_f16(f16_to_f32(a[i]) / f16_to_f32(b[i]));
    // Which payload a NaN result carries is the hardware's choice.
    auto is_nan = [](Half h) { return (h.bits & 0x7FFF) > 0x7C00; };
    // Bits are skipped only when both sides are NaN. If just one of them is, the comparison runs
    // and fails.
    if (!(is_nan(sum[i]) && is_nan(s))) ASSERT_EQ(sum[i].bits, s.bits) << i;
    if (!(is_nan(quotient[i]) && is_nan(q))) ASSERT_EQ(quotient[i].bits, q.bits) << i;
  }
}

// ---- complex

TEST(ComplexArithmetic, FormulasWrittenOut) {
  using C64 = Complex<double>;
  using C32 = Complex<float>;
  const double inf = std::numeric_limits<double>::infinity();
  const auto product =
      compute<C64>(nuv::ops::dispatch_table<"multiply", 2>(), std::vector<C64>{{1, 2}, {inf, 0}},
                   std::vector<C64>{{3, 4}, {1, 0}});
  // (1 + 2i)(3 + 4i) has the real part 3 - 8 = -5 and the imaginary part 4 + 6 = 10. For the
  // infinite operand, infinity * 0 makes the imaginary part NaN, and the plain formula does not
  // repair it.
  EXPECT_EQ(product[0], (C64{-5, 10}));
  EXPECT_EQ(product[1].re, inf);
  EXPECT_TRUE(std::isnan(product[1].im));
  // The divisor's squared magnitude would overflow or underflow in the last
  // three; Smith's scaling keeps the quotients finite.
  const auto quotient = compute<C64>(
      nuv::ops::dispatch_table<"divide", 2>(),
      std::vector<C64>{{-5, 10}, {1, 0}, {0, 0}, {1, 0}, {1e300, 1e300}, {3, 4}},
      std::vector<C64>{{3, 4}, {0, 0}, {0, 0}, {1e200, 0}, {1e300, 1e300}, {1e-170, 0}});
  // Here |3| < |4|, so r = 0.75 and the denominator is 3 * 0.75 + 4 = 6.25. The parts are (-3.75 +
  // 10) / 6.25 = 1 and (7.5 + 5) / 6.25 = 2.
  EXPECT_EQ(quotient[0], (C64{1, 2}));
  // A zero divisor makes the ratio 0 / 0 a NaN, which spreads to both parts, so even 1 / 0 is NaN
  // and not an infinity.
  for (int k : {1, 2}) {
    EXPECT_TRUE(std::isnan(quotient[k].re) && std::isnan(quotient[k].im));
  }
  // The square of 1e200 overflows f64 and that of 1e-170 underflows to 0. Smith's method squares
  // neither.
  EXPECT_EQ(quotient[3], (C64{1e-200, 0}));
  EXPECT_EQ(quotient[4], (C64{1, 0}));
  EXPECT_EQ(quotient[5], (C64{3e170, 4e170}));
  const auto q32 = compute<C32>(nuv::ops::dispatch_table<"divide", 2>(), std::vector<C32>{{1, 2}},
                                std::vector<C32>{{3, 4}});
  // The exact quotient is 11/25 + 2/25 i. Neither part is a binary fraction, hence the tolerance.
  EXPECT_NEAR(q32[0].re, 0.44f, 1e-6f);
  EXPECT_NEAR(q32[0].im, 0.08f, 1e-6f);
}

TEST(ComplexArithmetic, EveryStepRoundedToTheComponentType) {
  std::vector<Complex<float>> a, b;
  // The divisors reach both branches below: i = 0 gives br = -3.3 and bi = 0, and i = 3 gives br
  // near -0.3 and bi near 2.1. br is never zero, so no divisor is zero.
  for (int i = 0; i < 50; ++i) {
    a.push_back({0.1f * float(i) - 2, 1.0f / float(i + 1)});
    b.push_back({float(i % 7) - 3.3f, 0.7f * float(i % 5)});
  }
  const auto sum = compute<Complex<float>>(nuv::ops::dispatch_table<"add", 2>(), a, b);
  const auto difference = compute<Complex<float>>(nuv::ops::dispatch_table<"subtract", 2>(), a, b);
  const auto product = compute<Complex<float>>(nuv::ops::dispatch_table<"multiply", 2>(), a, b);
  const auto quotient = compute<Complex<float>>(nuv::ops::dispatch_table<"divide", 2>(), a, b);
  for (std::size_t i = 0; i < a.size(); ++i) {
    volatile float ar = a[i].re, ai = a[i].im, br = b[i].re, bi = b[i].im;
    const float p1 = ar * br, p2 = ai * bi, p3 = ar * bi, p4 = ai * br;
    EXPECT_EQ(sum[i], (Complex<float>{ar + br, ai + bi}));
    EXPECT_EQ(difference[i], (Complex<float>{ar - br, ai - bi}));
    EXPECT_EQ(product[i], (Complex<float>{p1 - p2, p3 + p4}));
    // Smith's method, both branches (|br| >= |bi| and below).
    if (std::fabs(br) >= std::fabs(bi)) {
      // Storing each step in a volatile float forces it to be rounded by itself. A fused
      // multiply-add would skip one rounding and could differ in the last bit.
      volatile float r = bi / br;
      volatile float dr = bi * r;
      volatile float den = br + dr;
      volatile float n1 = ai * r, n2 = ar * r;
      EXPECT_EQ(quotient[i], (Complex<float>{(ar + n1) / den, (ai - n2) / den})) << i;
    } else {
      // The ratio is inverted so that its magnitude stays below 1, and the two parts of the
      // numerator change roles with it.
      volatile float r = br / bi;
      volatile float cr = br * r;
      volatile float den = cr + bi;
      volatile float n1 = ar * r, n2 = ai * r;
      EXPECT_EQ(quotient[i], (Complex<float>{(n1 + ai) / den, (n2 - ar) / den})) << i;
    }
  }
}

// ---- read path

TEST(ArithmeticReadPath, EmptyAndZeroDimensionalRegions) {
  storage::ReadContext ctx;
  // Zero items are a valid read that yields no bytes and no error.
  const ArrayStorageAny empty =
      binary(nuv::ops::dispatch_table<"add", 2>(), std::vector<float>{}, std::vector<float>{});
  EXPECT_TRUE(read_all(empty, ctx).empty());
  // The two weak operands 2 and 3 still produce an int64 node, and reading it gives the single
  // item 5.
  const ArrayStorageAny scalar =
      ops::common::dispatch_args(nuv::ops::dispatch_table<"add", 2>(),
                                 std::array<TestOperand, 2>{weak_operand<std::int64_t>(2, 2),
                                                            weak_operand<std::int64_t>(3, 2)},
                                 NoExtra{});
  EXPECT_EQ(items_of<std::int64_t>(read_all(scalar, ctx)), std::vector<std::int64_t>{5});
}

TEST(ArithmeticReadPath, OutputBufferChecksComeAfterTheInputs) {
  storage::ReadContext ctx;
  const ArrayStorageAny node =
      binary(nuv::ops::dispatch_table<"add", 2>(), std::vector<std::int32_t>(5, 1),
             std::vector<std::int32_t>(5, 2));
  const RegionVec region = storage::full_region(node.shape());
  // Five i32 items need 20 bytes, so 16 is one item short.
  TestBuffer short_buffer(16);
  expect_error([&] { node.read_data(region.span(), short_buffer.span(), ctx); },
               ErrorKind::InvalidBufferSize,
               "Unexpected buffer size 16 requested 5 nitems with dtype i32 (required size: 20)");
  // This buffer has the full 20 bytes, so the size check passes and the alignment check is the one
  // that answers.
  TestBuffer misaligned(20, 1);
  expect_error([&] { node.read_data(region.span(), misaligned.span(), ctx); },
               ErrorKind::InvalidArgument,
               "Buffer pointer is not aligned to required alignment 4 for dtype i32");
}

TEST(ArithmeticReadPath, AFailingFirstOperandLeavesTheSecondUnread) {
  const std::uint64_t shape[] = {4};
  auto failing = storage::make_any<CountingNode>(plain_from(std::vector<float>(4, 1), shape),
                                                 std::nullopt, std::size_t{0});
  // Held by a shared pointer of its concrete type, so that its call log can be taken before the
  // node is wrapped as an operand.
  auto counted = std::make_shared<CountingNode>(plain_from(std::vector<float>(4, 1), shape));
  const auto calls = counted->calls();
  const ArrayStorageAny node = ops::common::dispatch_args(
      nuv::ops::dispatch_table<"add", 2>(),
      std::array<TestOperand, 2>{TestOperand{failing, std::nullopt},
                                 TestOperand{ArrayStorageAny(counted), std::nullopt}},
      NoExtra{});
  EXPECT_EQ(read_error(node), "injected failure");
  // Must follow the read above: the log is shared with the node, and it stays empty only if the
  // failure of the first operand ended the read before the second was asked.
  EXPECT_TRUE(calls->empty());
}

}  // namespace
