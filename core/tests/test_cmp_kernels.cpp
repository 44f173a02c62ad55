// Comparison, minimum and maximum nodes read through dispatch: the IEEE order
// (f16 on its bit patterns, checked against the exactly widened f32 values),
// canonical NaN results, signed zeros, complex equality, and the entries taken.
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "dispatch_fixtures.hpp"
#include "nuv/ops/cmp/cmp.hpp"
#include "nuv/ops/registry.hpp"
#include "type_lists.hpp"

using namespace nuv;
using namespace nuv::test;
namespace cmp = nuv::ops::cmp;
using ops::common::NoExtra;
using ops::common::OpDescriptor;

namespace {

// Bool results come back as their 0/1 bytes.
template <class U>
using Item = std::conditional_t<std::same_as<U, bool>, std::uint8_t, U>;

// U sets the dtype the node must have, Item<U> the type its items are read as. For bool the two
// differ: the node must be Bool while the result is a vector of bytes, which also avoids the
// packed std::vector<bool>.
template <class U>
std::vector<Item<U>> compute_operands(const OpDescriptor<2>& table, TestOperand a, TestOperand b) {
  const ArrayStorageAny node = ops::common::dispatch_args(
      table, std::array<TestOperand, 2>{std::move(a), std::move(b)}, NoExtra{});
  EXPECT_EQ(node.dtype(), Ty<U>::dtype());
  storage::ReadContext ctx;
  return items_of<Item<U>>(read_all(node, ctx));
}

// A and B are deduced separately, so one call can mix dtypes, as the u64 against i64 check does. U
// must be given, since no argument fixes it.
template <class U, class A, class B>
std::vector<Item<U>> compute(const OpDescriptor<2>& table, const std::vector<A>& a,
                             const std::vector<B>& b) {
  return compute_operands<U>(table, array_operand(a), array_operand(b));
}

// Comparing bytes tells 0.0 from -0.0, which == would take as equal.
template <class T>
auto bytes_of(T x) {
  return std::bit_cast<std::array<std::byte, sizeof(T)>>(x);
}

template <class T>
std::vector<T> edges() {
  using L = std::numeric_limits<T>;
  // For unsigned types some entries coincide: T(-1) equals max, and min + 1 equals 1. The repeats
  // only add equal pairs.
  if constexpr (std::is_integral_v<T>) {
    return {T(0), T(1), T(-1), L::min(), L::max(), T(L::min() + 1), T(100)};
  } else {
    return {T(0),           -T(0),           T(1),          T(-1),          L::max(),
            L::lowest(),    L::denorm_min(), L::infinity(), -L::infinity(), L::quiet_NaN(),
            -L::quiet_NaN()};
  }
}

// Must stand before the first use of edges<Half>, since a specialization declared after an
// implicit instantiation is ill-formed. The patterns are both zeros, plus and minus one, the
// largest finite values, the smallest subnormals, the infinities, quiet NaNs of both signs, the
// signalling NaN 0x7C01, and 0x3555, about one third.
template <>
std::vector<Half> edges<Half>() {
  std::vector<Half> out;
  for (std::uint16_t bits : {0x0000, 0x8000, 0x3C00, 0xBC00, 0x7BFF, 0xFBFF, 0x0001, 0x8001, 0x7C00,
                             0xFC00, 0x7E00, 0xFE00, 0x7C01, 0x3555})
    out.push_back(Half{bits});
  return out;
}

// The value as an exact float of the same order (f16 widens exactly).
template <class T>
auto ordered_value(T x) {
  // Gives the tests a type with built-in comparison operators for f16; every other type is already
  // comparable and passes through unchanged.
  if constexpr (std::same_as<T, Half>) {
    return f16_to_f32(x);
  } else {
    return x;
  }
}

template <class T>
class Comparisons : public ::testing::Test {};
using RealTypes = nuv::test::TestTypes<nuv::ops::common::Ordered>;
TYPED_TEST_SUITE(Comparisons, RealTypes);

TYPED_TEST(Comparisons, SixRelationsFollowTheIeeeOrder) {
  using T = TypeParam;
  std::vector<T> a, b;
  // Appends every ordered pair of edges, so both (x, y) and (y, x) occur, and repeats whole passes
  // until 300 is reached. Native floats have 11 edges and stop at 3 * 121 = 363 pairs, f16 has 14
  // and stops at 2 * 196 = 392, and integers have 7 and stop at 7 * 49 = 343.
  while (a.size() < 300)
    for (T x : edges<T>())
      for (T y : edges<T>()) {
        a.push_back(x);
        b.push_back(y);
      }
  const auto eq = compute<bool>(nuv::ops::dispatch_table<"equal", 2>(), a, b);
  const auto ne = compute<bool>(nuv::ops::dispatch_table<"not_equal", 2>(), a, b);
  const auto lt = compute<bool>(nuv::ops::dispatch_table<"less", 2>(), a, b);
  const auto le = compute<bool>(nuv::ops::dispatch_table<"less_equal", 2>(), a, b);
  const auto gt = compute<bool>(nuv::ops::dispatch_table<"greater", 2>(), a, b);
  const auto ge = compute<bool>(nuv::ops::dispatch_table<"greater_equal", 2>(), a, b);
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto x = ordered_value(a[i]);
    const auto y = ordered_value(b[i]);
    // The result byte is compared with a bool as a number, so true must be stored as exactly 1 and
    // not just as nonzero. When either side is NaN, not_equal alone is expected to be 1.
    ASSERT_EQ(eq[i], x == y) << i;
    ASSERT_EQ(ne[i], x != y) << i;
    ASSERT_EQ(lt[i], x < y) << i;
    ASSERT_EQ(le[i], x <= y) << i;
    ASSERT_EQ(gt[i], x > y) << i;
    ASSERT_EQ(ge[i], x >= y) << i;
  }
}

TYPED_TEST(Comparisons, MinimumAndMaximumPickAnOperand) {
  using T = TypeParam;
  std::vector<T> a, b;
  for (T x : edges<T>())
    for (T y : edges<T>()) {
      a.push_back(x);
      b.push_back(y);
    }
  const auto low = compute<T>(nuv::ops::dispatch_table<"minimum", 2>(), a, b);
  const auto high = compute<T>(nuv::ops::dispatch_table<"maximum", 2>(), a, b);
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto x = ordered_value(a[i]);
    const auto y = ordered_value(b[i]);
    // x != x holds only for NaN, so integer pairs are never skipped by this line.
    if (x != x || y != y) continue;  // NaN results are checked on their own
    if (x == y && x == 0) continue;  // so are signed zeros
    // The result must be one operand's bytes, unchanged. For x = 1 and y = -1 the minimum is b[i]
    // and the maximum a[i]. On a tie a[i] is expected, but with zeros skipped equal values have
    // equal bytes, so this does not test which operand a tie takes.
    ASSERT_EQ(bytes_of(low[i]), bytes_of(y < x ? b[i] : a[i])) << i;
    ASSERT_EQ(bytes_of(high[i]), bytes_of(y > x ? b[i] : a[i])) << i;
  }
}

// Bits must be as wide as T, or the bit_cast does not compile. Integer patterns let one expected
// list cover NaNs and signed zeros.
template <class T, class Bits>
std::vector<Bits> bits_of(const std::vector<T>& v) {
  std::vector<Bits> out;
  for (T x : v)
    out.push_back(std::bit_cast<Bits>(x));
  return out;
}

TEST(ComparisonEdges, FloatExtremaGiveTheCanonicalNanAndOrderSignedZeros) {
  const float payload = std::bit_cast<float>(0xFFC01234u);  // negative, with payload
  // Read in columns, the pairs are NaN first, NaN second, +0 with -0, and -0 with +0, so each case
  // is tried in both operand orders.
  const std::vector<float> a = {payload, 1.0f, 0.0f, -0.0f};
  const std::vector<float> b = {1.0f, payload, -0.0f, 0.0f};
  // Either NaN position gives 0x7FC00000, with the sign and payload of the input gone. Both zero
  // pairs give -0 (0x80000000), so -0 counts as below +0 here although == calls them equal.
  EXPECT_EQ((bits_of<float, std::uint32_t>(
                compute<float>(nuv::ops::dispatch_table<"minimum", 2>(), a, b))),
            (std::vector<std::uint32_t>{0x7FC00000, 0x7FC00000, 0x80000000, 0x80000000}));
  EXPECT_EQ((bits_of<float, std::uint32_t>(
                compute<float>(nuv::ops::dispatch_table<"maximum", 2>(), a, b))),
            (std::vector<std::uint32_t>{0x7FC00000, 0x7FC00000, 0, 0}));
  // The f64 counterpart: a negative NaN must come back with its sign bit cleared.
  const double nan = -std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ((bits_of<double, std::uint64_t>(
                compute<double>((nuv::ops::dispatch_table<"maximum", 2>()),
                                std::vector<double>{nan}, std::vector<double>{2.0}))),
            (std::vector<std::uint64_t>{0x7FF8000000000000}));
}

// Unlike the f32 case above, zeros of opposite sign are a tie for f16: minimum and maximum both
// return the first operand, so swapping the operands changes the bits. NaNs still become the one
// pattern 0x7E00, whether from the payload NaN 0x7E01 on the left or the negative signalling NaN
// 0xFD00 on the right.
TEST(ComparisonEdges, HalfExtremaKeepTheFirstOfEqualValues) {
  auto h = [](std::initializer_list<std::uint16_t> bits) {
    std::vector<Half> out;
    for (auto b : bits)
      out.push_back(Half{b});
    return out;
  };
  const auto a = h({0x0000, 0x8000, 0x7E01, 0x3C00});
  const auto b = h({0x8000, 0x0000, 0x3C00, 0xFD00});
  EXPECT_EQ(
      (bits_of<Half, std::uint16_t>(compute<Half>(nuv::ops::dispatch_table<"minimum", 2>(), a, b))),
      (std::vector<std::uint16_t>{0x0000, 0x8000, 0x7E00, 0x7E00}));
  EXPECT_EQ(
      (bits_of<Half, std::uint16_t>(compute<Half>(nuv::ops::dispatch_table<"maximum", 2>(), a, b))),
      (std::vector<std::uint16_t>{0x0000, 0x8000, 0x7E00, 0x7E00}));
}

TEST(ComparisonEdges, ComplexEqualityNeedsBothParts) {
  using C = Complex<float>;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // In order: equal parts, a differing imaginary part, a NaN that is unequal even to itself, and
  // zeros of opposite sign, which are equal. The not_equal list is the exact complement of the
  // equal list.
  const std::vector<C> a = {{1, 2}, {1, 2}, {nan, 0}, {0, -0.0f}};
  const std::vector<C> b = {{1, 2}, {1, 3}, {nan, 0}, {-0.0f, 0}};
  EXPECT_EQ(compute<bool>(nuv::ops::dispatch_table<"equal", 2>(), a, b),
            (std::vector<std::uint8_t>{1, 0, 0, 1}));
  EXPECT_EQ(compute<bool>(nuv::ops::dispatch_table<"not_equal", 2>(), a, b),
            (std::vector<std::uint8_t>{0, 1, 1, 0}));
}

TEST(ComparisonDispatch, EntriesAndRefusals) {
  storage::ReadContext ctx;
  // Bool operands go to the u8 entry: compared as 0 and 1, extrema in u8.
  EXPECT_EQ(compute_operands<bool>(nuv::ops::dispatch_table<"less", 2>(), bool_operand({0, 1}),
                                   bool_operand({1, 1})),
            (std::vector<std::uint8_t>{1, 0}));
  EXPECT_EQ(compute_operands<std::uint8_t>(nuv::ops::dispatch_table<"maximum", 2>(),
                                           bool_operand({0, 1}), bool_operand({0, 0})),
            (std::vector<std::uint8_t>{0, 1}));
  // u64 against i64 compares in f64, where 2^53 + 1 rounds to 2^53.
  EXPECT_EQ(compute<bool>(nuv::ops::dispatch_table<"equal", 2>(),
                          std::vector<std::uint64_t>{(1ull << 53) + 1},
                          std::vector<std::int64_t>{1ll << 53}),
            std::vector<std::uint8_t>{1});
  const std::uint64_t shape[] = {1};
  try {
    // The order relations have no complex entry, so a complex array is refused even beside a weak
    // int that could convert to it. The message lists both operands in argument order.
    ops::common::dispatch_args(
        nuv::ops::dispatch_table<"less", 2>(),
        std::array<TestOperand, 2>{array_operand(std::vector<Complex<float>>{{1, 0}}),
                                   weak_operand<std::int64_t>(1, ops::common::kRankSigned, shape)},
        NoExtra{});
    ADD_FAILURE();
  } catch (const Error& e) {
    // Both sides are C strings here, so EXPECT_STREQ is needed: EXPECT_EQ would compare the
    // pointers.
    EXPECT_STREQ(e.what(), "Op less does not support operands with dtypes [Complex<f32>, int]");
  }
  // The counts pin the table sizes and must change together with the entries. The equality table
  // is larger than the one for minimum; it also takes complex operands, as tested above.
  EXPECT_EQ((nuv::ops::dispatch_table<"equal", 2>()).entries.size(), 13u);
  EXPECT_EQ((nuv::ops::dispatch_table<"minimum", 2>()).entries.size(), 11u);
}

}  // namespace

// The select form (element-wise minimum and maximum) gives the bits of the
// branching one (a reduction's folds) for every pair of edge values, NaNs
// and signed zeros among them.
template <class T>
class ExtremumForms : public ::testing::Test {};
using FloatTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(ExtremumForms, FloatTypes);

// Both kernels are called directly on single values, without dispatch, for all 121 ordered pairs
// and both values of the bool parameter. A change to how one kernel treats NaN or signed zeros
// must be made in the other as well, or this test fails.
TYPED_TEST(ExtremumForms, SelectsGiveTheBranchesBits) {
  using T = TypeParam;
  using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
  for (T x : edges<T>())
    for (T y : edges<T>()) {
      // Bits are compared because == would reject matching NaNs and let a zero of the wrong sign
      // pass. EXPECT keeps the loop going, so one run reports every pair that differs.
      EXPECT_EQ(std::bit_cast<Bits>(nuv::ops::cmp::SelectExtremumKernel<true>{}(x, y)),
                std::bit_cast<Bits>(nuv::ops::cmp::ExtremumKernel<true>{}(x, y)))
          << x << " " << y;
      EXPECT_EQ(std::bit_cast<Bits>(nuv::ops::cmp::SelectExtremumKernel<false>{}(x, y)),
                std::bit_cast<Bits>(nuv::ops::cmp::ExtremumKernel<false>{}(x, y)))
          << x << " " << y;
    }
}
