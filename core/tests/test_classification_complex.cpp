// Floating-point tests and complex parts: the exact-type tables and their
// errors, the classification of every f16 pattern and of f32/f64 edge values,
// and parts copied bit for bit.
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dispatch_fixtures.hpp"
#include "error_fixtures.hpp"
#include "nuv/ops/classification.hpp"
#include "nuv/ops/complex.hpp"
#include "nuv/ops/registry.hpp"
#include "type_lists.hpp"

using namespace nuv;
using namespace nuv::test;
namespace classification = nuv::ops::classification;
namespace cpx = nuv::ops::complex;
using ops::common::NoExtra;
using ops::common::OpDescriptor;

namespace {

// Only dispatches: no item is read here, so a refusal caught around this call comes from dispatch
// itself. The operand is moved into the one-element array, so a caller that runs several tables
// has to build a new operand for each.
ArrayStorageAny unary(const OpDescriptor<1>& table, TestOperand operand) {
  return ops::common::dispatch_args(table, std::array<TestOperand, 1>{std::move(operand)},
                                    NoExtra{});
}

// U is the output's item type; bool outputs are read as their bytes (u8).
template <class U, class T>
std::vector<U> compute(const OpDescriptor<1>& table, const std::vector<T>& xs,
                       DtypeScalarKind kind = Ty<U>::kind) {
  // U alone cannot name a bool result, because its items are read as u8. Such callers pass Bool as
  // kind, and the dtype check then still tells a bool node from a true u8 one.
  const ArrayStorageAny node = unary(table, array_operand(xs));
  EXPECT_EQ(node.dtype(), Dtype::scalar(kind));
  storage::ReadContext ctx;
  return items_of<U>(read_all(node, ctx));
}

// The three tests of each value, as 0/1 bytes (is_nan, is_finite, is_infinite).
template <class T>
std::vector<std::array<std::uint8_t, 3>> classify(const std::vector<T>& xs) {
  // Three separate dispatches over the same xs, so entry i of each result belongs to xs[i] and the
  // loop below can join them by index.
  const auto nan =
      compute<std::uint8_t>(nuv::ops::dispatch_table<"is_nan", 1>(), xs, DtypeScalarKind::Bool);
  const auto finite =
      compute<std::uint8_t>(nuv::ops::dispatch_table<"is_finite", 1>(), xs, DtypeScalarKind::Bool);
  const auto infinite = compute<std::uint8_t>(nuv::ops::dispatch_table<"is_infinite", 1>(), xs,
                                              DtypeScalarKind::Bool);
  std::vector<std::array<std::uint8_t, 3>> out;
  for (std::size_t i = 0; i < xs.size(); ++i)
    out.push_back({nan[i], finite[i], infinite[i]});
  return out;
}

// The order of the three flags must match the one classify builds. Narrower floats can be passed
// as double, since widening keeps NaN, infinite and finite apart: the smallest f32 subnormal is
// still finite and nonzero as f64.
std::array<std::uint8_t, 3> ieee_class(double x) {
  return {std::isnan(x), std::isfinite(x), std::isinf(x)};
}

// Lets the dtype test below run the same refusals against each of the three tables.
const OpDescriptor<1>* const kTests[] = {&nuv::ops::dispatch_table<"is_nan", 1>(),
                                         &nuv::ops::dispatch_table<"is_finite", 1>(),
                                         &nuv::ops::dispatch_table<"is_infinite", 1>()};

// Covers all 2^16 patterns, so the item at index i is the one with bits i and a failure prints its
// pattern in hex. The loop counter is wider than 16 bits, as a uint16_t would wrap before reaching
// 65536.
TEST(FloatTests, EveryF16PatternOnItsBits) {
  std::vector<Half> all(65536);
  for (std::size_t i = 0; i < all.size(); ++i)
    all[i] = Half{static_cast<std::uint16_t>(i)};
  const auto classes = classify(all);
  for (std::size_t i = 0; i < all.size(); ++i)
    ASSERT_EQ(classes[i], ieee_class(f16_to_f32(all[i]))) << std::hex << i;
  // These expectations are written out, so they hold without f16_to_f32. 0x7C01 has a full
  // exponent, a nonzero fraction and a clear quiet bit (0x0200); 0xFE00 is a negative quiet NaN;
  // 0x7C00 has a zero fraction and so is infinity.
  EXPECT_EQ(classes[0x7C01][0], 1);  // signalling
  EXPECT_EQ(classes[0xFE00][0], 1);
  EXPECT_EQ(classes[0x7C00], (std::array<std::uint8_t, 3>{0, 0, 1}));
}

template <class T>
class FloatTestsReal : public ::testing::Test {};
using FloatTypes = nuv::test::TestTypes<nuv::ops::common::NativeFloats>;
TYPED_TEST_SUITE(FloatTestsReal, FloatTypes);

TYPED_TEST(FloatTestsReal, EdgeValuesOverAChunkAndOneMore) {
  using T = TypeParam;
  using L = std::numeric_limits<T>;
  using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
  // Sets the sign bit and the two lowest fraction bits of the quiet NaN. For float, 0x7FC00000
  // becomes 0xFFC00003, a NaN that a comparison with one fixed pattern would miss.
  const T negative_payload_nan = std::bit_cast<T>(
      Bits(std::bit_cast<Bits>(L::quiet_NaN()) | 3 | (Bits{1} << (8 * sizeof(T) - 1))));
  const std::vector<T> edges = {T(0),
                                -T(0),
                                T(1),
                                L::max(),
                                L::lowest(),
                                L::min(),
                                L::denorm_min(),
                                -L::denorm_min(),
                                L::infinity(),
                                -L::infinity(),
                                L::quiet_NaN(),
                                L::signaling_NaN(),
                                negative_payload_nan};
  std::vector<T> xs;
  // Whole copies of the 13 edges are appended until there are at least 129 values: ten copies give
  // 130, and the resize drops one. Index 128, the one past 128 items, then holds edge 128 - 9 * 13
  // = 11, the signalling NaN.
  while (xs.size() < 129)
    xs.insert(xs.end(), edges.begin(), edges.end());
  xs.resize(129);
  const auto classes = classify(xs);
  for (std::size_t i = 0; i < xs.size(); ++i)
    ASSERT_EQ(classes[i], ieee_class(double(xs[i]))) << i;
}

TEST(FloatTests, OnlyTheThreeFloatTypesAreAccepted) {
  // Each row pairs a maker with the dtype name expected in the message. Makers are used because
  // unary consumes its operand and each row runs once per table. Weak operands are named
  // differently from arrays: "int" against "i32", and "Complex" against "Complex<f64>".
  const std::pair<TestOperand (*)(), std::string> refused[] = {
      {[] { return array_operand(std::vector<std::int32_t>{1}); }, "i32"},
      {[] { return array_operand(std::vector<std::uint8_t>{1}); }, "u8"},
      {[] {
         return array_operand(std::vector<Complex<double>>{{1, 0}});
       },
       "Complex<f64>"},
      {[] {
         const std::uint64_t shape[] = {1};
         return TestOperand{
             plain_from(std::vector<std::uint8_t>{1}, shape, Dtype::scalar(DtypeScalarKind::Bool)),
             std::nullopt};
       },
       "bool"},
      {[] { return weak_operand<std::int64_t>(1, ops::common::kRankSigned); }, "int"},
      {[] { return weak_operand<bool>(true, ops::common::kRankBool); }, "bool"},
      {[] {
         return weak_operand<Complex<double>>({1, 1}, ops::common::kRankComplex);
       },
       "Complex"},
  };
  for (const auto* table : kTests) {
    for (const auto& [make, name] : refused) {
      // The init-capture gives the lambda a plain reference to make, which is a structured binding
      // and not an ordinary variable.
      expect_error(
          [&, &make = make] { unary(*table, make()); }, ErrorKind::UnsupportedDtype,
          fmt::format("Op {} does not support operands with dtypes [{}]", table->name, name));
    }
    // Pins the table size, so an entry added for another dtype fails here even if no row above
    // covers it.
    EXPECT_EQ(table->entries.size(), 3u);
    // A Python float is taken as f64 and gives a zero-dimensional bool.
    const auto scalar = unary(*table, weak_operand<double>(1.0, ops::common::kRankFloat));
    EXPECT_TRUE(scalar.shape().empty());
    EXPECT_EQ(scalar.dtype(), Dtype::scalar(DtypeScalarKind::Bool));
  }
}

// ---- complex parts

TEST(ComplexParts, CopiedBitForBitInTheComponentType) {
  // A negative NaN whose quiet bit (bit 51) is clear. Arithmetic on it would normally set that
  // bit, so the exact pattern survives only if the part is copied and not computed.
  const double payload_nan = std::bit_cast<double>(std::uint64_t{0xFFF4000000000123});
  std::vector<Complex<double>> zs;
  // The two periods mix the cases: i = 0 gives {0.0, -0.0}, i = 1 gives {-0.0, NaN}, i = 2 gives
  // {2, NaN} and i = 3 gives {-0.0, -3}.
  for (int i = 0; i < 40; ++i)
    zs.push_back({i % 2 ? -0.0 : double(i), i % 3 ? payload_nan : -double(i)});
  const auto re = compute<double>(nuv::ops::dispatch_table<"real", 1>(), zs);
  const auto im = compute<double>(nuv::ops::dispatch_table<"imag", 1>(), zs);
  for (std::size_t i = 0; i < zs.size(); ++i) {
    // Compared as integers, because == is false for equal NaNs and true for zeros of opposite
    // sign.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(re[i]), std::bit_cast<std::uint64_t>(zs[i].re));
    ASSERT_EQ(std::bit_cast<std::uint64_t>(im[i]), std::bit_cast<std::uint64_t>(zs[i].im));
  }
  std::vector<Complex<float>> fs;
  // The real parts hold both zeros and need the bit comparison. The imaginary parts run from 1 to
  // 70, with no NaN or zero, so plain equality is enough for them.
  for (int i = 0; i < 70; ++i)
    fs.push_back({i % 2 ? -0.0f : float(i), 1.0f + float(i)});
  const auto fre = compute<float>(nuv::ops::dispatch_table<"real", 1>(), fs);
  const auto fim = compute<float>(nuv::ops::dispatch_table<"imag", 1>(), fs);
  for (std::size_t i = 0; i < fs.size(); ++i) {
    ASSERT_EQ(std::bit_cast<std::uint32_t>(fre[i]), std::bit_cast<std::uint32_t>(fs[i].re));
    ASSERT_EQ(fim[i], fs[i].im);
  }
}

TEST(ComplexParts, OnlyComplexOperands) {
  for (const auto* table :
       {&nuv::ops::dispatch_table<"real", 1>(), &nuv::ops::dispatch_table<"imag", 1>()}) {
    EXPECT_EQ(table->entries.size(), 2u);
    // Without a throw, control reaches ADD_FAILURE and the test fails. The message compares by
    // content because the right side is a std::string.
    try {
      unary(*table, array_operand(std::vector<double>{1}));
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_EQ(e.what(),
                fmt::format("Op {} does not support operands with dtypes [f64]", table->name));
    }
    try {
      // The same value as a weak operand is refused too, but is reported as "float" and not "f64".
      unary(*table, weak_operand<double>(1.0, ops::common::kRankFloat));
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_EQ(e.what(),
                fmt::format("Op {} does not support operands with dtypes [float]", table->name));
    }
  }
  // A Python complex reaches Complex<f64>.
  const auto part = unary(nuv::ops::dispatch_table<"real", 1>(),
                          weak_operand<Complex<double>>({1, 2}, ops::common::kRankComplex));
  EXPECT_EQ(part.dtype(), Dtype::scalar(DtypeScalarKind::F64));
  storage::ReadContext ctx;
  EXPECT_EQ(items_of<double>(read_all(part, ctx)), std::vector<double>{1});
}

}  // namespace
