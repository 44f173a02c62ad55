// clamp and isclose through dispatch: the tables and the entries operands
// reach, the conversion of limits and tolerances, the element rules against
// references over edge values (f16 on its patterns), every error text, and
// full chunks agreeing with the remainder.
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dispatch_fixtures.hpp"
#include "nuv/ops/cmp/clamp.hpp"
#include "nuv/ops/cmp/isclose.hpp"
#include "nuv/ops/registry.hpp"
#include "type_lists.hpp"

using namespace nuv;
using namespace nuv::test;
namespace cmp = nuv::ops::cmp;
using cmp::Number;
using cmp::clamp::ClampArgs;
using cmp::isclose::IsCloseArgs;
using ops::common::CastKind;
using ops::common::RankPrecision;

namespace {

// The type a result is read back as: bools come as one byte each, because std::vector<bool> packs
// its items and has no plain array of them.
template <class U>
using Item = std::conditional_t<std::same_as<U, bool>, std::uint8_t, U>;

// Bytes rather than values, so that a NaN can equal itself and -0.0 differs from +0.0.
template <class T>
auto bits_of(T x) {
  return std::bit_cast<std::array<std::byte, sizeof(T)>>(x);
}

template <class T>
std::vector<T> edges() {
  using L = std::numeric_limits<T>;
  // For an unsigned T some values coincide, T(-1) with the maximum and T(0) with the minimum; the
  // tests only repeat a case then.
  if constexpr (std::is_integral_v<T>) {
    return {T(0), T(1), T(-1), L::min(), L::max(), T(L::min() + 1), T(100), T(L::max() - 1)};
  } else {
    return {T(0),           -T(0),          T(1),           T(-1),           T(0.5),
            T(-2.5),        L::max(),       L::lowest(),    L::denorm_min(), L::infinity(),
            -L::infinity(), L::quiet_NaN(), -L::quiet_NaN()};
  }
}

// Written as bit patterns so that NaNs with chosen bits, such as 0x7C01, get in without passing
// through a conversion that might change them.
template <>
std::vector<Half> edges<Half>() {
  std::vector<Half> out;
  for (std::uint16_t bits : {0x0000, 0x8000, 0x3C00, 0xBC00, 0x3800, 0xC100, 0x7BFF, 0xFBFF, 0x0001,
                             0x8001, 0x7C00, 0xFC00, 0x7E00, 0xFE00, 0x7C01, 0x3555})
    out.push_back(Half{bits});
  return out;
}

template <>
std::vector<bool> edges<bool>() {
  return {false, true};
}

// f16 as its exact f32 value, everything else as itself.
template <class T>
auto wide(T x) {
  if constexpr (std::same_as<T, Half>) {
    return f16_to_f32(x);
  } else {
    return x;
  }
}

// Stricter than == for zeros of unlike sign and looser for NaNs: two NaNs match when their bits
// do.
template <class T>
bool same_bits(T a, T b) {
  return bits_of(a) == bits_of(b);
}

// ---- clamp

template <class T>
TestOperand operand_of(const std::vector<T>& xs) {
  // The packed bools are spread out into one byte per item first.
  if constexpr (std::same_as<T, bool>) {
    return bool_operand(std::vector<std::uint8_t>(xs.begin(), xs.end()));
  } else {
    return array_operand(xs);
  }
}

// Runs clamp the whole way, from choosing the table's entry to reading the node, so an error from
// any of these steps leaves through here. The items are converted back to T at the end, which
// turns bytes into bools again.
template <class T>
std::vector<T> clamp_values(const std::vector<T>& xs, ClampArgs args) {
  const auto node =
      ops::common::dispatch_args(nuv::ops::dispatch_table<"clamp", 1, cmp::clamp::ClampArgs>(),
                                 std::array{operand_of(xs)}, std::move(args));
  // Clamp does not promote: whatever the type of the limits, the result keeps the operand's type.
  EXPECT_EQ(node.dtype(), Ty<T>::dtype());
  storage::ReadContext ctx;
  const auto items = items_of<Item<T>>(read_all(node, ctx));
  return std::vector<T>(items.begin(), items.end());
}

// Wraps a value of T as a limit without loss. Integers stay integers of their own signedness,
// since a double would round the largest u64, 2^64 - 1, up to 2^64. Bool is tested first because
// it is an integral type too and would otherwise end up as a u64.
template <class T>
Number number_of(T x) {
  if constexpr (std::same_as<T, bool>) {
    return x;
  } else if constexpr (std::same_as<T, Half>) {
    return static_cast<double>(f16_to_f32(x));
  } else if constexpr (std::floating_point<T>) {
    return static_cast<double>(x);
  } else if constexpr (std::is_signed_v<T>) {
    return static_cast<std::int64_t>(x);
  } else {
    return static_cast<std::uint64_t>(x);
  }
}

template <class T>
class ClampRule : public ::testing::Test {};
using ClampTypes = nuv::test::TestTypes<nuv::ops::common::BoolAndOrdered>;
TYPED_TEST_SUITE(ClampRule, ClampTypes);

// Every element against every limit (each single form, and each ordered pair
// for both), in T's own order; an element no comparison moves keeps its bits.
TYPED_TEST(ClampRule, EveryFormAgainstTheReference) {
  using T = TypeParam;
  std::vector<T> xs;
  // The whole list is appended each time, so the count ends at 200 or just past it: 25 rounds of
  // the eight integer values make 200, 16 rounds of the thirteen float values make 208.
  while (xs.size() < 200)  // full chunks and a remainder for every width
    for (T x : edges<T>())
      xs.push_back(x);
  // `limit` serves the message only; `rule` already holds the limits it needs. The unary plus
  // prints 8-bit integers as numbers instead of characters. A failed ASSERT leaves just this
  // lambda, so the other forms are still tried.
  const auto expect = [&](const std::vector<T>& got, auto rule, const char* form, T limit) {
    ASSERT_EQ(got.size(), xs.size());
    for (std::size_t i = 0; i < xs.size(); ++i) {
      const T want = rule(xs[i]);
      ASSERT_TRUE(same_bits(got[i], want)) << form << " limit " << +wide(limit) << " at " << i
                                           << ": x " << +wide(xs[i]) << " got " << +wide(got[i]);
    }
  };
  // The limits run through the edge values too, NaN included: both comparisons are then false and
  // the reference returns x itself, bits and all.
  for (T lo : edges<T>()) {
    expect(
        clamp_values(xs, {number_of(lo), std::nullopt}),
        [&](T x) { return wide(x) < wide(lo) ? lo : x; }, "lower", lo);
    // The same value now serves as the upper limit.
    expect(
        clamp_values(xs, {std::nullopt, number_of(lo)}),
        [&](T x) { return wide(x) > wide(lo) ? lo : x; }, "upper", lo);
    for (T hi : edges<T>()) {
      // Written as a negated <= so that a pair with a NaN is skipped as well; `lo > hi` would be
      // false for it and let it through to clamp, which refuses such a pair.
      if (!(wide(lo) <= wide(hi))) continue;
      expect(
          clamp_values(xs, {number_of(lo), number_of(hi)}),
          [&](T x) { return wide(x) < wide(lo)   ? lo
                            : wide(x) > wide(hi) ? hi
                                                 : x; }, "both", lo);
    }
  }
}

TEST(Clamp, NanElementsAndSignedZerosPassThrough) {
  // A NaN with its sign and some low bits set: getting exactly these bits back shows that the
  // element was passed on, not replaced by another NaN.
  const float nan_payload = std::bit_cast<float>(0xFFC01234u);
  const auto got = clamp_values<float>({-0.5f, nan_payload, 2.0f, -0.0f}, {0.0, 1.0});
  EXPECT_EQ(got[0], 0.0f);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(got[1]), 0xFFC01234u);
  EXPECT_EQ(got[2], 1.0f);
  EXPECT_TRUE(std::signbit(got[3]));  // -0.0 is not below +0.0
  // A single NaN limit moves nothing.
  const std::vector<double> xs = {-1e300, 0.0, 1e300};
  // Vectors can be compared with == here because the NaN is in the limit and not among the
  // elements.
  EXPECT_EQ(clamp_values(xs, {std::nan(""), std::nullopt}), xs);
  EXPECT_EQ(clamp_values(xs, {std::nullopt, std::nan("")}), xs);
  // 0x7C01 is a signalling NaN, which a trip through f32 arithmetic could turn into a quiet one
  // with other bits. 0x4000 is 2.0 and comes down to the upper limit 1.0, which is 0x3C00.
  const auto halves = clamp_values<Half>({Half{0x7C01}, Half{0x4000}}, {-1.0, 1.0});
  EXPECT_EQ(halves[0].bits, 0x7C01);
  EXPECT_EQ(halves[1].bits, 0x3C00);
}

TEST(Clamp, NeitherLimitGivesTheOperandItself) {
  const auto operand = array_operand(std::vector<std::int32_t>{1, 2});
  const auto node =
      ops::common::dispatch_args(nuv::ops::dispatch_table<"clamp", 1, cmp::clamp::ClampArgs>(),
                                 std::array{operand}, ClampArgs{});
  // The same node, not an equal one: without limits there is nothing to compute, so no node is put
  // on top of the operand.
  EXPECT_EQ(node.node(), operand.array.node());
}

// Limits convert by the element conversion rules before they are ordered.
TEST(Clamp, LimitsConvertToTheElementType) {
  constexpr auto nan = std::numeric_limits<double>::quiet_NaN();
  // 0.5 is cut to 0 for i32, so -3 rises to 0 and 0 itself stays.
  EXPECT_EQ(clamp_values<std::int32_t>({-3, 0, 3}, {0.5, std::nullopt}),
            (std::vector<std::int32_t>{0, 0, 3}));
  // -1000.0 stops at -128, the lowest i8, and so moves nothing.
  EXPECT_EQ(clamp_values<std::int8_t>({-128, 5}, {-1000.0, std::nullopt}),
            (std::vector<std::int8_t>{-128, 5}));
  // Integer limits saturate into an integer type's range.
  EXPECT_EQ(clamp_values<std::uint8_t>({3, 200, 0}, {std::int64_t{-1}, std::nullopt}),
            (std::vector<std::uint8_t>{3, 200, 0}));
  // 300 becomes 255. Wrapping would make it 44 and pull 200 down.
  EXPECT_EQ(clamp_values<std::uint8_t>({0, 200}, {std::nullopt, std::int64_t{300}}),
            (std::vector<std::uint8_t>{0, 200}));
  EXPECT_EQ(clamp_values<std::uint8_t>({0, 20, 5}, {std::int64_t{-1}, std::int64_t{10}}),
            (std::vector<std::uint8_t>{0, 10, 5}));
  // 2^63 is one above the largest i64 and saturates to it, which lifts both elements to that
  // maximum.
  EXPECT_EQ(clamp_values<std::int64_t>({0, std::numeric_limits<std::int64_t>::max()},
                                       {std::uint64_t{1} << 63, std::nullopt}),
            (std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::max(),
                                       std::numeric_limits<std::int64_t>::max()}));
  EXPECT_EQ(clamp_values<std::uint64_t>({0, 5}, {std::int64_t{-7}, std::int64_t{3}}),
            (std::vector<std::uint64_t>{0, 3}));
  // Both limits lie one outside the range, on opposite sides, and become -128 and 127: every i8
  // passes. The two may also differ in signedness, as each converts by itself.
  EXPECT_EQ(clamp_values<std::int8_t>({-128, 127, 0}, {std::int64_t{-129}, std::uint64_t{128}}),
            (std::vector<std::int8_t>{-128, 127, 0}));
  EXPECT_EQ(clamp_values<std::int16_t>({-300, 300}, {std::int64_t{-200}, std::uint64_t{200}}),
            (std::vector<std::int16_t>{-200, 200}));
  // A NaN limit turns into 0 for an integer type, so -9 rises to 0. This differs from a float
  // type, where a lone NaN limit moves nothing.
  EXPECT_EQ(clamp_values<std::int32_t>({-9, 2, 9}, {nan, std::int64_t{5}}),
            (std::vector<std::int32_t>{0, 2, 5}));
  EXPECT_EQ(clamp_values<std::uint32_t>({0}, {1e20, std::nullopt}),
            (std::vector<std::uint32_t>{4294967295u}));
  // f16: 1e6 rounds to +inf, which every non-NaN element is below.
  const auto halves = clamp_values<Half>({Half{0xFBFF}, Half{0x7E00}}, {1e6, std::nullopt});
  EXPECT_EQ(halves[0].bits, 0x7C00);
  EXPECT_EQ(halves[1].bits, 0x7E00);
  // An integer limit reaches f32 in one rounding, never through f64.
  const std::int64_t odd = (std::int64_t{1} << 60) + (std::int64_t{1} << 36) + 1;
  // Neighbouring f32 values are 2^37 apart at 2^60, so 2^36 is exactly half a step and the final 1
  // tips the rounding up to 2^60 + 2^37. In f64 the step is 256, the 1 would be lost, and the tie
  // would then round to even, down to 2^60.
  EXPECT_EQ(clamp_values<float>({0.0f}, {odd, std::nullopt})[0], static_cast<float>(odd));
  // 1e300 is too large for f32 and becomes infinity, which then lifts 0.0.
  EXPECT_EQ(clamp_values<float>({0.0f}, {1e300, std::nullopt})[0],
            std::numeric_limits<float>::infinity());
  // bool: true unless zero; NaN is true.
  using B = std::vector<bool>;
  EXPECT_EQ(clamp_values<bool>({false, true}, {true, std::nullopt}), (B{true, true}));
  // Cutting 0.5 to an integer first would give 0 and so false; the test against zero gives true.
  EXPECT_EQ(clamp_values<bool>({false, true}, {0.5, std::nullopt}), (B{true, true}));
  EXPECT_EQ(clamp_values<bool>({false, true}, {nan, std::nullopt}), (B{true, true}));
  EXPECT_EQ(clamp_values<bool>({false, true}, {std::nullopt, std::int64_t{0}}), (B{false, false}));
  // Negative zero counts as zero, so the upper limit is false and pulls true down.
  EXPECT_EQ(clamp_values<bool>({false, true}, {std::nullopt, -0.0}), (B{false, false}));
  // A bool limit is a number for other types: true is 1.0, and with both limits at 1.0 every
  // element ends there.
  EXPECT_EQ(clamp_values<double>({-2.0, 2.0}, {true, true}), (std::vector<double>{1.0, 1.0}));
}

// Returns the error as text, with a prefix for the type that was caught, so that one comparison
// checks both the type and the message. One zero element is enough by default, as the faults lie
// in the limits or the element type.
template <class T>
std::string clamp_error(ClampArgs args, std::vector<T> xs = {T{}}) {
  try {
    clamp_values(xs, std::move(args));
  } catch (const cmp::ArgumentTypeError& e) {
    return std::string("TypeError: ") + e.what();
  } catch (const cmp::ArgumentValueError& e) {
    return std::string("ValueError: ") + e.what();
  } catch (const Error& e) {
    return std::string("Error: ") + e.what();
  }
  return "no error";
}

TEST(Clamp, Errors) {
  constexpr auto nan = std::numeric_limits<double>::quiet_NaN();
  const std::string complex_limit =
      "TypeError: clamp does not support complex limits; pass a real-valued min and max";
  const std::string order = "ValueError: min must be less than or equal to max";
  EXPECT_EQ(clamp_error<float>({Complex<double>{0, 1}, std::nullopt}), complex_limit);
  EXPECT_EQ(clamp_error<bool>({std::nullopt, Complex<double>{1, 0}}), complex_limit);
  // min converts first, so its complex value is reported before an order fault.
  EXPECT_EQ(clamp_error<std::int8_t>({Complex<double>{0, 0}, -1000.0}), complex_limit);
  // The order check sees the saturated limits.
  EXPECT_EQ(clamp_error<std::uint8_t>({std::int64_t{-1}, std::int64_t{10}}), "no error");
  // 300 becomes 255 and -1 becomes 0, so the order is wrong after conversion too.
  EXPECT_EQ(clamp_error<std::uint8_t>({std::int64_t{300}, std::int64_t{-1}}), order);
  // 200 becomes 127, which is still above 100.
  EXPECT_EQ(clamp_error<std::int8_t>({std::int64_t{200}, std::int64_t{100}}), order);
  // Both limits become 127, and equal limits are allowed.
  EXPECT_EQ(clamp_error<std::int8_t>({std::int64_t{200}, std::int64_t{300}}), "no error");
  // A NaN is neither below nor equal to anything, so a pair with one is out of order wherever the
  // NaN stands, even though a lone NaN limit is accepted.
  EXPECT_EQ(clamp_error<float>({nan, 1.0}), order);
  EXPECT_EQ(clamp_error<float>({0.0, nan}), order);
  EXPECT_EQ(clamp_error<Half>({nan, nan}), order);
  EXPECT_EQ(clamp_error<std::int32_t>({2.0, 1.0}), order);
  EXPECT_EQ(clamp_error<bool>({true, false}), order);
  EXPECT_EQ(clamp_error<float>({1.0, 1.0}), "no error");
  // The two zeros compare equal, so their signs do not make the pair out of order.
  EXPECT_EQ(clamp_error<double>({-0.0, 0.0}), "no error");
  // Complex arrays find no entry; that is reported before any limit is looked at.
  const std::vector<Complex<float>> zs = {{1, 2}};
  EXPECT_EQ(clamp_error<Complex<float>>({Complex<double>{0, 1}, std::nullopt}, zs),
            "Error: Op clamp does not support operands with dtypes [Complex<f32>]");
}

TEST(Clamp, TableTakesOnlyTheOperandsOwnType) {
  const auto& table = nuv::ops::dispatch_table<"clamp", 1, cmp::clamp::ClampArgs>();
  EXPECT_STREQ(table.name, "clamp");
  using K = DtypeScalarKind;
  const std::vector<K> kinds = {K::Bool, K::U8,  K::I8,  K::U16, K::I16, K::U32,
                                K::I32,  K::U64, K::I64, K::F16, K::F32, K::F64};
  // The sizes must match before the loop, which indexes both lists together and so pins the order
  // of the entries as well.
  ASSERT_EQ(table.entries.size(), kinds.size());
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(table.entries[i].operands[0].scalar_kind, kinds[i]);
    EXPECT_EQ(table.entries[i].operands[0].cast_kind, CastKind::Exact);
    // Looking up each type must lead back to its own entry: with exact matching a u8 may not land
    // on a wider type.
    const auto* chosen = table.choose({ops::common::kind_rank_precision(kinds[i])});
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(chosen->operands[0].scalar_kind, kinds[i]);
  }
  // A lone Python number selects the 64-bit type of its category.
  const auto weak = [&](std::uint8_t rank) {
    // No clamp entry is complex, so ComplexF64 can stand for "nothing chosen" and would fail each
    // comparison below.
    const auto* chosen = table.choose({RankPrecision{rank, ops::common::kPrecisionWeak}});
    return chosen ? chosen->operands[0].scalar_kind : K::ComplexF64;
  };
  EXPECT_EQ(weak(ops::common::kRankSigned), K::I64);
  EXPECT_EQ(weak(ops::common::kRankUnsigned), K::U64);
  EXPECT_EQ(weak(ops::common::kRankFloat), K::F64);
  EXPECT_EQ(weak(ops::common::kRankBool), K::Bool);
  EXPECT_EQ(table.choose({RankPrecision{ops::common::kRankComplex, 4}}), nullptr);
  EXPECT_EQ(table.choose({ops::common::kind_rank_precision(K::ComplexF64)}), nullptr);
  // The weak int scalar itself clamps to a 0-d i64.
  const auto node = ops::common::dispatch_args(
      table, std::array{weak_operand<std::int64_t>(5, ops::common::kRankSigned)},
      ClampArgs{std::int64_t{0}, std::nullopt});
  EXPECT_EQ(node.dtype().text(), "i64");
  EXPECT_EQ(node.ndim(), 0u);
}

// ---- isclose

template <class T>
std::vector<std::uint8_t> isclose_values(TestOperand a, TestOperand b, IsCloseArgs args) {
  // Both operands go through dispatch, which picks the common type they are compared in. The
  // result is bool whatever that type is, read as bytes: 1 for close, 0 for not.
  const auto node = ops::common::dispatch_args(
      nuv::ops::dispatch_table<"isclose", 2, cmp::isclose::IsCloseArgs>(),
      std::array{std::move(a), std::move(b)}, std::move(args));
  EXPECT_EQ(node.dtype().text(), "bool");
  storage::ReadContext ctx;
  return items_of<std::uint8_t>(read_all(node, ctx));
}

// Here T follows from the vectors; the form above takes ready operands, so its callers have to
// name T.
template <class T>
std::vector<std::uint8_t> isclose_values(const std::vector<T>& a, const std::vector<T>& b,
                                         IsCloseArgs args) {
  return isclose_values<T>(array_operand(a), array_operand(b), std::move(args));
}

// The rule in the element's precision, written over widened values: each
// arithmetic result rounded back to T.
template <class T>
bool reference_close(T x, T y, T rtol, T atol) {
  using W = decltype(wide(x));
  // f16 values are computed with in f32, and each result is rounded back to f16 before it is used
  // again. Leaving out one rounding would move pairs that lie right at a tolerance.
  const auto round = [](W v) -> W {
    if constexpr (std::same_as<T, Half>) {
      return f16_to_f32(f32_to_f16(v));
    } else {
      return v;
    }
  };
  const W a = wide(x), b = wide(y);
  // Equality comes before the tolerances: equal infinities are close although their difference is
  // NaN, and equal values stay close under negative tolerances.
  if (a == b) return true;
  // Without this line an infinite tolerance would accept infinity against 1.0, since infinity <=
  // infinity holds.
  if (std::isinf(a) || std::isinf(b)) return false;
  const W d = std::fabs(round(a - b));
  // Either test alone is enough, and the two tolerances are never added. A NaN element makes the
  // difference NaN and fails both; a NaN tolerance fails only its own.
  return d <= wide(atol) || d <= round(wide(rtol) * std::max(std::fabs(a), std::fabs(b)));
}

template <class T>
class IsCloseRule : public ::testing::Test {};
using FloatTypes = nuv::test::TestTypes<nuv::ops::common::Floats>;
TYPED_TEST_SUITE(IsCloseRule, FloatTypes);

TYPED_TEST(IsCloseRule, EveryPairAgainstTheReference) {
  using T = TypeParam;
  std::vector<T> xs = edges<T>();
  // Six factors at thirteen powers of two add 78 values. Neighbours such as 1.0 and 1.01 differ by
  // about as much as the relative tolerances below allow, so pairs fall on both sides.
  for (int k = -6; k <= 6; ++k)
    for (double v : {1.0, 1.001, 1.01, 1.1, 1.5, 3.0})
      xs.push_back(cmp::real_number_as<T>(std::ldexp(v, k)).value());
  std::vector<T> a, b;
  for (T x : xs)
    for (T y : xs) {
      a.push_back(x);
      b.push_back(y);
    }
  // The negative pair leaves only equal values close. In the last one 1e300 overflows to infinity
  // for f16 and f32, which makes any two finite values close.
  const std::vector<std::pair<double, double>> tolerances = {
      {0.0, 0.0}, {1e-5, 1e-8}, {0.1, 0.0}, {0.0, 0.1}, {0.01, 0.5}, {-1.0, -1.0}, {2.0, 1e300}};
  for (const auto [rtol, atol] : tolerances) {
    // The reference gets tolerances already converted, while isclose converts the doubles itself;
    // if the two conversions disagreed, pairs near a limit would show it.
    const T r = cmp::real_number_as<T>(rtol).value();
    const T t = cmp::real_number_as<T>(atol).value();
    const auto got = isclose_values(a, b, {rtol, atol});
    ASSERT_EQ(got.size(), a.size());
    for (std::size_t i = 0; i < a.size(); ++i)
      ASSERT_EQ(got[i], reference_close(a[i], b[i], r, t) ? 1 : 0)
          << "rtol " << rtol << " atol " << atol << ": " << +wide(a[i]) << " vs " << +wide(b[i]);
  }
}

TEST(IsClose, TolerancesAreTestedApartAndScaleTheLargerMagnitude) {
  const auto one = [](double x, double y, double rtol, double atol) {
    return isclose_values<double>(std::vector{x}, std::vector{y}, {rtol, atol})[0];
  };
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(one(1.0, 1.5, 0.0, 0.5), 1);
  EXPECT_EQ(one(1.0, 1.5, 0.25, 0.25), 0);  // 0.5 <= 0.25 + 0.25 * 1.5 would pass
  // The difference of 1 passes as 0.5 * 2, the larger magnitude. Together with the swapped pair
  // below this shows the rule is symmetric: scaling by the second operand alone would allow only
  // 0.5 * 1 here.
  EXPECT_EQ(one(2.0, 1.0, 0.5, 0.0), 1);
  EXPECT_EQ(one(1.0, 2.0, 0.5, 0.0), 1);
  EXPECT_EQ(one(inf, inf, 0.0, 0.0), 1);
  // Opposite infinities are not close even with infinite tolerances.
  EXPECT_EQ(one(inf, -inf, inf, inf), 0);
  EXPECT_EQ(one(inf, 1.0, 0.0, inf), 0);
  EXPECT_EQ(one(nan, nan, inf, inf), 0);
  EXPECT_EQ(one(0.0, -0.0, 0.0, 0.0), 1);
  EXPECT_EQ(one(1.0, 1.0, -1.0, -1.0), 1);
  // With negative tolerances a difference of a few units in the last place is already too much.
  EXPECT_EQ(one(1.0, 1.0 + 1e-15, -1.0, -1.0), 0);
  // The relative test fails on its NaN, but the absolute one still holds: 1 <= 1.
  EXPECT_EQ(one(1.0, 2.0, nan, 1.0), 1);
  EXPECT_EQ(one(1.0, 2.0, 1.0, nan), 1);
  EXPECT_EQ(one(1.0, 2.0, nan, nan), 0);
}

TEST(IsClose, ToleranceConversion) {
  // f16 rounds through f32: 1e-5 becomes 0x00A8.
  const auto half = cmp::isclose::kernel_for<Half>({true, 1e-5});
  // true converts to 1.0, whose f16 pattern is 0x3C00.
  EXPECT_EQ(half.rtol.bits, 0x3C00);
  // 0x00A8 is 168 steps of 2^-24, which gives this value.
  EXPECT_EQ(f16_to_f32(half.atol), 1.0013580322265625e-05f);
  const auto single = cmp::isclose::kernel_for<float>({std::int64_t{-3}, false});
  // A negative tolerance is kept as it is, neither refused nor raised to zero.
  EXPECT_EQ(single.rtol, -3.0f);
  EXPECT_EQ(single.atol, 0.0f);
  const auto wide_int = cmp::isclose::kernel_for<double>({std::uint64_t{1} << 63, 1e300});
  EXPECT_EQ(wide_int.rtol, 9223372036854775808.0);
  const auto complex_atol =
      cmp::isclose::kernel_for<Complex<float>>({0.5, Complex<double>{0.1, 1e300}});
  // Each part of a complex atol converts on its own, so 1e300 overflows to infinity in the
  // imaginary part and leaves the real one at 0.1.
  EXPECT_EQ(complex_atol.atol_re, 0.1f);
  EXPECT_EQ(complex_atol.atol_im, std::numeric_limits<float>::infinity());
  EXPECT_EQ(complex_atol.rtol, 0.5f);
  const auto real_atol = cmp::isclose::kernel_for<Complex<double>>({0.5, std::int64_t{2}});
  // A real atol applies to both parts.
  EXPECT_EQ(real_atol.atol_re, 2.0);
  EXPECT_EQ(real_atol.atol_im, 2.0);
}

TEST(IsClose, ComplexPartsAreTestedApart) {
  const std::vector<Complex<float>> a = {{1.0f, 2.0f}}, b = {{1.01f, 2.1f}};
  // The real parts differ by 0.01 and the imaginary ones by 0.1, each within its own tolerance.
  // The next line allows 0.02 for both, and the imaginary part fails.
  EXPECT_EQ(isclose_values(a, b, {0.0, Complex<double>{0.02, 0.2}})[0], 1);
  EXPECT_EQ(isclose_values(a, b, {0.0, 0.02})[0], 0);
  const std::vector<Complex<double>> c = {{1.0, 1.0}, {1.0, 1.0}, {1.0, NAN}};
  const std::vector<Complex<double>> d = {{1.05, 1.0}, {1.0, 1.5}, {1.0, NAN}};
  // Both parts must pass: the second pair fails on an imaginary difference of 0.5, the third on
  // its NaN.
  EXPECT_EQ(isclose_values(c, d, {0.0, 0.1}), (std::vector<std::uint8_t>{1, 0, 0}));
  // Now the real parts must be equal and the imaginary ones may differ by 1, so the first two
  // results change places.
  EXPECT_EQ(isclose_values(c, d, {0.0, Complex<double>{0.0, 1.0}}),
            (std::vector<std::uint8_t>{0, 1, 0}));
}

template <class T>
std::string isclose_error(IsCloseArgs args) {
  try {
    isclose_values(std::vector<T>{T{}}, std::vector<T>{T{}}, std::move(args));
  } catch (const cmp::ArgumentTypeError& e) {
    return std::string("TypeError: ") + e.what();
  } catch (const Error& e) {
    return std::string("Error: ") + e.what();
  }
  return "no error";
}

template <class T>
class IsCloseTolerance : public ::testing::Test {};
using IsCloseTypes = nuv::test::TestTypes<nuv::ops::common::Inexact>;
TYPED_TEST_SUITE(IsCloseTolerance, IsCloseTypes);

TYPED_TEST(IsCloseTolerance, ComplexValuesAreRefusedWhereARealIsNeeded) {
  using T = TypeParam;
  const std::string refused = "TypeError: a complex can't be cast to a real type for rtol or atol";
  // Only an entry for complex elements has a place for a complex atol; rtol has to be real for
  // every type.
  const bool complex_entry = ops::op2::ComplexNumber<T>;
  // The type of the number decides, not its value: a complex zero is refused too.
  EXPECT_EQ(isclose_error<T>({Complex<double>{0, 0}, 0.0}), refused);
  EXPECT_EQ(isclose_error<T>({0.0, Complex<double>{0, 0}}), complex_entry ? "no error" : refused);
  EXPECT_EQ(isclose_error<T>({true, std::uint64_t{7}}), "no error");
}

TEST(IsClose, PromotionPicksTheFirstSafeEntry) {
  using K = DtypeScalarKind;
  const auto& table = nuv::ops::dispatch_table<"isclose", 2, cmp::isclose::IsCloseArgs>();
  EXPECT_STREQ(table.name, "isclose");
  const std::vector<K> kinds = {K::F16, K::F32, K::F64, K::ComplexF32, K::ComplexF64};
  ASSERT_EQ(table.entries.size(), kinds.size());
  // Every slot allows safe casts, so the order of the entries matters: the first one that both
  // operands can reach is taken, and a wider type placed earlier would win over a narrower one.
  for (std::size_t i = 0; i < kinds.size(); ++i)
    for (const auto& slot : table.entries[i].operands) {
      EXPECT_EQ(slot.scalar_kind, kinds[i]);
      EXPECT_EQ(slot.cast_kind, CastKind::Safe);
    }
  const auto entry = [&](RankPrecision a, RankPrecision b) {
    const auto* chosen = table.choose({a, b});
    return chosen ? std::string(Dtype::scalar(chosen->operands[0].scalar_kind).text())
                  : std::string("none");
  };
  const auto of = [](K k) { return ops::common::kind_rank_precision(k); };
  const RankPrecision weak_int{ops::common::kRankSigned, 4};
  const RankPrecision weak_bool{ops::common::kRankBool, 4};
  const RankPrecision weak_complex{ops::common::kRankComplex, 4};
  const RankPrecision weak_float{ops::common::kRankFloat, 4};
  // An f16 has 11 significant bits and holds every 8-bit integer exactly; 16-bit integers need
  // f32, and the wider ones go to f64.
  for (K k : {K::Bool, K::U8, K::I8})
    EXPECT_EQ(entry(of(k), of(k)), "f16");
  for (K k : {K::U16, K::I16})
    EXPECT_EQ(entry(of(k), of(k)), "f32");
  for (K k : {K::U32, K::I32, K::U64, K::I64})
    EXPECT_EQ(entry(of(k), of(k)), "f64");
  EXPECT_EQ(entry(of(K::F16), of(K::F32)), "f32");
  EXPECT_EQ(entry(of(K::F32), of(K::ComplexF32)), "Complex<f32>");
  EXPECT_EQ(entry(of(K::F64), of(K::ComplexF32)), "Complex<f64>");
  // The table has no complex type narrower than Complex<f32>, so f16 moves up to that one.
  EXPECT_EQ(entry(of(K::F16), weak_complex), "Complex<f32>");
  EXPECT_EQ(entry(of(K::U8), weak_float), "f16");
  EXPECT_EQ(entry(weak_int, weak_int), "f64");
  EXPECT_EQ(entry(weak_int, weak_complex), "Complex<f64>");
  EXPECT_EQ(entry(weak_bool, weak_bool), "f16");
  EXPECT_EQ(entry(of(K::U8), {ops::common::kRankNotScalar, 0}), "none");
}

TEST(IsClose, IntegerArraysCompareInTheirEntrysPrecision) {
  // u16 values 2048 and 2049 meet in f32, where they differ (2049 is no f16).
  const auto u16 = isclose_values<std::uint16_t>(std::vector<std::uint16_t>{2048},
                                                 std::vector<std::uint16_t>{2049}, {0.0, 0.0});
  // With zero tolerances only equal values are close. In f16, 2049 would round to 2048 and the two
  // would wrongly match.
  EXPECT_EQ(u16[0], 0);
  // i32 values 2^24 and 2^24 + 1 meet in f64, where they differ.
  const auto i32 = isclose_values<std::int32_t>(
      std::vector<std::int32_t>{1 << 24}, std::vector<std::int32_t>{(1 << 24) + 1}, {0.0, 0.0});
  // 2^24 + 1 needs 25 significant bits, one more than f32 has, and would round to 2^24 there.
  EXPECT_EQ(i32[0], 0);
  // u8 against a weak float meets in f16, where 0.1 is 0.0999755859375.
  const std::uint64_t one[] = {1};
  // The weak operand is given the shape {1} to match the array. The difference then equals the
  // converted tolerance exactly, and <= lets it pass.
  const auto u8 = isclose_values<std::uint8_t>(
      array_operand(std::vector<std::uint8_t>{0}),
      weak_operand<double>(0.0999755859375, ops::common::kRankFloat, one), {0.0, 0.1});
  EXPECT_EQ(u8[0], 1);
}

TEST(IsClose, ChunksAndRemainderAgree) {
  std::vector<float> a, b;
  // The second operand is off by 0, 0.001 or 0.002 in turn; only the last is more than the
  // tolerance of 0.0015.
  for (int i = 0; i < 130; ++i) {
    a.push_back(1.0f);
    b.push_back(1.0f + static_cast<float>(i % 3) * 0.001f);
  }
  const auto all = isclose_values(a, b, {0.0, 0.0015});
  // The last two items are read again as an array of their own. Items 128 and 129 give one result
  // of each kind, 0 and 1, so a constant answer could not pass.
  const auto tail = isclose_values(std::vector<float>(a.end() - 2, a.end()),
                                   std::vector<float>(b.end() - 2, b.end()), {0.0, 0.0015});
  for (int i = 0; i < 130; ++i)
    ASSERT_EQ(all[i], i % 3 == 2 ? 0 : 1) << i;
  EXPECT_EQ(tail, std::vector<std::uint8_t>(all.end() - 2, all.end()));
}

TEST(IsClose, UnequalShapesAreRefusedByTheNode) {
  const std::uint64_t two[] = {2}, three[] = {3};
  std::array<ArrayStorageAny, 2> operands = {plain_from(std::vector<float>{1, 2}, two),
                                             plain_from(std::vector<float>{1, 2, 3}, three)};
  try {
    // The node is constructed directly, without dispatch, so the shape check tested here is the
    // one made during construction.
    cmp::isclose::construct_isclose<float>(std::move(operands), {0.0, 0.0});
    // Reached only if nothing was thrown, in which case the test must not pass silently.
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Op2 shape mismatch between `a` [2] and `b` [3]");
  }
}

}  // namespace
