// Unary mathematics read through dispatch: the entry each operand reaches and
// the dispatch error, integer wrapping at the minimum, the IEEE and C library
// rules of f32 and f64, every f16 pattern through f32, the complex formulas,
// the logarithm to a base, and the read path's checks.
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dispatch_fixtures.hpp"
#include "error_fixtures.hpp"
#include "nuv/ops/op1/kernels.hpp"
#include "nuv/ops/op1/log.hpp"
#include "nuv/ops/op1/op1.hpp"
#include "nuv/ops/registry.hpp"
#include "type_lists.hpp"

using namespace nuv;
using namespace nuv::test;
namespace op1 = nuv::ops::op1;
using ops::common::NoExtra;
using ops::common::OpDescriptor;

namespace {

// Resolves the operand against the table and returns the resulting node. Nothing is computed here:
// a missing entry throws at this point, while errors of the input appear when the node is read.
template <class Extra = NoExtra>
ArrayStorageAny unary(const OpDescriptor<1, Extra>& table, TestOperand operand, Extra extra = {}) {
  return ops::common::dispatch_args(table, std::array<TestOperand, 1>{std::move(operand)},
                                    std::move(extra));
}

// Reads a whole node as elements of U. The dtype check does not stop the test, so a wrong entry is
// reported and the read still goes ahead.
template <class U>
std::vector<U> read_as(const ArrayStorageAny& node) {
  EXPECT_EQ(node.dtype(), Ty<U>::dtype());
  storage::ReadContext ctx;
  return items_of<U>(read_all(node, ctx));
}

// Runs one operation from a plain vector to a plain vector. U appears only in the return type and
// must be spelled out, since it can differ from T, as when u8 is negated into i16. A default Extra
// means no further argument; for log that is the natural logarithm.
template <class U, class T, class Extra = NoExtra>
std::vector<U> compute(const OpDescriptor<1, Extra>& table, const std::vector<T>& xs,
                       Extra extra = {}) {
  return read_as<U>(unary(table, array_operand(xs), std::move(extra)));
}

// Gives the bit pattern of a 2-, 4- or 8-byte value. Comparing patterns tells -0.0 from 0.0 and
// one NaN from another, which == on floating-point values cannot do.
template <class T>
auto bits_of(T x) {
  if constexpr (sizeof(T) == 2) {
    return std::bit_cast<std::uint16_t>(x);
  } else if constexpr (sizeof(T) == 4) {
    return std::bit_cast<std::uint32_t>(x);
  } else {
    return std::bit_cast<std::uint64_t>(x);
  }
}

// Values repeated until they fill several chunks and a remainder, so every
// value is seen in both.
template <class T>
std::vector<T> spread(const std::vector<T>& values) {
  // Whole copies are appended until at least 389 values are there, so 13 values become 30 copies,
  // or 390. The input must not be empty, or the loop would never end.
  std::vector<T> out;
  while (out.size() < 3 * 128 + 5)
    out.insert(out.end(), values.begin(), values.end());
  return out;
}

// ---- dispatch

TestOperand bool_array() {
  // The bytes are stored as uint8 and labelled Bool by hand, because array_operand of the same
  // vector would give a u8 operand.
  const std::uint64_t shape[] = {2};
  return {plain_from(std::vector<std::uint8_t>{0, 1}, shape, Dtype::scalar(DtypeScalarKind::Bool)),
          std::nullopt};
}

// Turns a label of the entry table into an operand. The dispatch tests look at dtypes, so one
// element is enough. An unknown label records a failure and still returns an operand, which lets
// the remaining rows run.
TestOperand operand_of(const std::string& label) {
  using namespace ops::common;
  if (label == "i8") return array_operand(std::vector<std::int8_t>{1});
  if (label == "i16") return array_operand(std::vector<std::int16_t>{1});
  if (label == "i32") return array_operand(std::vector<std::int32_t>{1});
  if (label == "i64") return array_operand(std::vector<std::int64_t>{1});
  if (label == "u8") return array_operand(std::vector<std::uint8_t>{1});
  if (label == "u16") return array_operand(std::vector<std::uint16_t>{1});
  if (label == "u32") return array_operand(std::vector<std::uint32_t>{1});
  if (label == "u64") return array_operand(std::vector<std::uint64_t>{1});
  // 0x3C00 is 1.0 in half precision.
  if (label == "f16") return array_operand(std::vector<Half>{Half{0x3C00}});
  if (label == "f32") return array_operand(std::vector<float>{1});
  if (label == "f64") return array_operand(std::vector<double>{1});
  if (label == "Complex<f32>") return array_operand(std::vector<Complex<float>>{{1, 0}});
  if (label == "Complex<f64>") return array_operand(std::vector<Complex<double>>{{1, 0}});
  if (label == "bool") return bool_array();
  if (label == "weak bool") return weak_operand<bool>(true, kRankBool);
  // Weak operands stand for bare Python numbers: they carry a kind rank next to the value, and it
  // is this rank that sets them apart from arrays of the same type.
  if (label == "weak int") return weak_operand<std::int64_t>(-3, kRankSigned);
  if (label == "weak uint") {
    // 2^63 is the smallest value that no longer fits a signed 64-bit integer.
    return weak_operand<std::uint64_t>(std::uint64_t{1} << 63, kRankUnsigned);
  }
  if (label == "weak float") return weak_operand<double>(2.0, kRankFloat);
  if (label == "weak complex") return weak_operand<Complex<double>>({0, 1}, kRankComplex);
  ADD_FAILURE() << label;
  return bool_array();
}

// One row of expectations: an operand label and, for each group of operations, the dtype text of
// the result or "-" where dispatch must refuse.
struct EntryRow {
  const char* operand;
  // Integers move to a float that grows with their width: 8 bits to f16, 16 bits to f32, 32 and 64
  // bits to f64. Complex operands have no entry.
  const char* float_safe;   // sqrt, exp, log and the trigonometric functions
  // Integers are refused here instead of being promoted, so only the float operands have a result.
  const char* float_exact;  // floor, ceil, round
  // A complex operand gives its component type, since a modulus is real. Unsigned and bool
  // operands are refused.
  const char* absolute;
  // Unsigned operands go to the next wider signed type so that the negated value fits. No wider
  // integer exists for u64, which goes to f64.
  const char* negative;
  // Unsigned types keep their own entry, bool goes to i8 and complex has none.
  const char* sign;
  // The one column that refuses bool while accepting integers.
  const char* square;
};

// The output dtype each operand reaches, "-" for the dispatch error.
constexpr EntryRow kEntries[] = {
    {"i8", "f16", "-", "i8", "i8", "i8", "i8"},
    {"i16", "f32", "-", "i16", "i16", "i16", "i16"},
    {"i32", "f64", "-", "i32", "i32", "i32", "i32"},
    {"i64", "f64", "-", "i64", "i64", "i64", "i64"},
    {"u8", "f16", "-", "-", "i16", "u8", "u8"},
    {"u16", "f32", "-", "-", "i32", "u16", "u16"},
    {"u32", "f64", "-", "-", "i64", "u32", "u32"},
    {"u64", "f64", "-", "-", "f64", "u64", "u64"},
    {"f16", "f16", "f16", "f16", "f16", "f16", "f16"},
    {"f32", "f32", "f32", "f32", "f32", "f32", "f32"},
    {"f64", "f64", "f64", "f64", "f64", "f64", "f64"},
    {"Complex<f32>", "-", "-", "f32", "Complex<f32>", "-", "Complex<f32>"},
    {"Complex<f64>", "-", "-", "f64", "Complex<f64>", "-", "Complex<f64>"},
    {"bool", "f16", "-", "-", "i8", "i8", "-"},
    {"weak bool", "f16", "-", "-", "i8", "i8", "-"},
    {"weak int", "f64", "-", "i64", "i64", "i64", "i64"},
    {"weak uint", "f64", "-", "-", "f64", "u64", "u64"},
    {"weak float", "f64", "f64", "f64", "f64", "f64", "f64"},
    {"weak complex", "-", "-", "f64", "Complex<f64>", "-", "Complex<f64>"},
};

// Reports what dispatch does with an operand in the notation of the entry table, so that one
// comparison covers results and refusals alike. The dtype is known from the node itself and
// nothing is read.
std::string outcome(const OpDescriptor<1>& table, const std::string& operand) {
  try {
    return unary(table, operand_of(operand)).dtype().text();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::UnsupportedDtype);
    // The message names a weak operand by its kind alone, so the five characters of "weak " are
    // cut off: "weak int" is shown as int.
    const std::string name = operand.rfind("weak ", 0) == 0 ? operand.substr(5) : operand;
    // Only the weak complex label changes its spelling here, to "Complex". Array labels such as
    // Complex<f32> appear in the message as they are.
    const std::string shown = name == "uint" ? "uint" : name == "complex" ? "Complex" : name;
    EXPECT_EQ(e.what(),
              fmt::format("Op {} does not support operands with dtypes [{}]", table.name, shown));
    return "-";
  }
}

TEST(UnaryDispatch, EntryReachedByEveryOperand) {
  // These eight operations are held to one shared column, so an entry added to just one of them
  // fails here.
  const OpDescriptor<1>* float_safe[] = {
      &nuv::ops::dispatch_table<"sqrt", 1>(), &nuv::ops::dispatch_table<"exp", 1>(),
      &nuv::ops::dispatch_table<"sin", 1>(),  &nuv::ops::dispatch_table<"cos", 1>(),
      &nuv::ops::dispatch_table<"tan", 1>(),  &nuv::ops::dispatch_table<"asin", 1>(),
      &nuv::ops::dispatch_table<"acos", 1>(), &nuv::ops::dispatch_table<"atan", 1>()};
  const OpDescriptor<1>* float_exact[] = {&nuv::ops::dispatch_table<"floor", 1>(),
                                          &nuv::ops::dispatch_table<"ceil", 1>(),
                                          &nuv::ops::dispatch_table<"round", 1>()};
  for (const EntryRow& row : kEntries) {
    SCOPED_TRACE(row.operand);
    for (const auto* table : float_safe)
      EXPECT_EQ(outcome(*table, row.operand), row.float_safe) << table->name;
    for (const auto* table : float_exact)
      EXPECT_EQ(outcome(*table, row.operand), row.float_exact) << table->name;
    EXPECT_EQ(outcome(nuv::ops::dispatch_table<"absolute", 1>(), row.operand), row.absolute);
    EXPECT_EQ(outcome(nuv::ops::dispatch_table<"negative", 1>(), row.operand), row.negative);
    EXPECT_EQ(outcome(nuv::ops::dispatch_table<"sign", 1>(), row.operand), row.sign);
    EXPECT_EQ(outcome(nuv::ops::dispatch_table<"square", 1>(), row.operand), row.square);
    // log shares the float-safe entries.
    try {
      // The log table carries LogArgs and has another type, so it cannot go through outcome(). If
      // dispatch wrongly succeeds on a refused operand, a dtype text is compared with "-" and
      // fails.
      EXPECT_EQ(
          unary(nuv::ops::dispatch_table<"log", 1, op1::log::LogArgs>(), operand_of(row.operand))
              .dtype()
              .text(),
          row.float_safe);
    } catch (const Error& e) {
      // Reaching the handler is right only for rows that expect a refusal.
      EXPECT_STREQ(row.float_safe, "-");
      EXPECT_TRUE(std::string(e.what()).starts_with("Op log does not support operands"));
    }
  }
}

TEST(UnaryDispatch, TableSizesAndNames) {
  // The counts follow from the accepted types. Square takes 8 integers, 3 floats and 2 complex
  // types, 13 in all; sign drops the complex ones for 11; absolute and negative have 4 signed
  // integers, 3 floats and 2 complex types, 9 in all. Bool and weak operands reach these entries
  // by promotion and add none.
  const std::map<std::string, std::size_t> sizes = {{"absolute", 9}, {"negative", 9}, {"sign", 11},
                                                    {"square", 13},  {"sqrt", 3},     {"round", 3}};
  for (const auto* table :
       {&nuv::ops::dispatch_table<"absolute", 1>(), &nuv::ops::dispatch_table<"negative", 1>(),
        &nuv::ops::dispatch_table<"sign", 1>(), &nuv::ops::dispatch_table<"square", 1>(),
        &nuv::ops::dispatch_table<"sqrt", 1>(), &nuv::ops::dispatch_table<"round", 1>()}) {
    // at() throws for a name that is not in the map, so a table with a wrong name fails as well.
    EXPECT_EQ(table->entries.size(), sizes.at(table->name)) << table->name;
  }
  EXPECT_EQ((nuv::ops::dispatch_table<"log", 1, op1::log::LogArgs>()).entries.size(), 3u);
  EXPECT_STREQ((nuv::ops::dispatch_table<"log", 1, op1::log::LogArgs>()).name, "log");
}

TEST(UnaryDispatch, PromotedOperandsKeepTheirValues) {
  // -200 and -255 do not fit i8, so the operand must be widened before it is negated and not
  // after.
  EXPECT_EQ(compute<std::int16_t>(nuv::ops::dispatch_table<"negative", 1>(),
                                  std::vector<std::uint8_t>{0, 200, 255}),
            (std::vector<std::int16_t>{0, -200, -255}));
  EXPECT_EQ(read_as<std::int8_t>(unary(nuv::ops::dispatch_table<"negative", 1>(), bool_array())),
            (std::vector<std::int8_t>{0, -1}));
  EXPECT_EQ(read_as<std::int8_t>(unary(nuv::ops::dispatch_table<"sign", 1>(), bool_array())),
            (std::vector<std::int8_t>{0, 1}));
  // 2^63 is a power of two and therefore exact in f64, which lets the comparison be exact too.
  EXPECT_EQ(compute<double>(nuv::ops::dispatch_table<"negative", 1>(),
                            std::vector<std::uint64_t>{std::uint64_t{1} << 63}),
            (std::vector<double>{-9223372036854775808.0}));
  // A Python int reaches f64 and is read as a zero-dimensional array.
  const auto root = unary(nuv::ops::dispatch_table<"sqrt", 1>(), weak_operand<std::int64_t>(2, 2));
  EXPECT_TRUE(root.shape().empty());
  EXPECT_EQ(read_as<double>(root), (std::vector<double>{std::sqrt(2.0)}));
}

// ---- integers

template <class T>
class UnaryIntegers : public ::testing::Test {};
using IntegerTypes = nuv::test::TestTypes<nuv::ops::common::Integers>;
// The types come from the library's own list, so an integer type added there is tested here
// without further work.
TYPED_TEST_SUITE(UnaryIntegers, IntegerTypes);

TYPED_TEST(UnaryIntegers, WrapAtTheEdges) {
  using T = TypeParam;
  using L = std::numeric_limits<T>;
  // Conversions to T wrap on purpose: T(-1) is the maximum of an unsigned type, and T(-128) is 128
  // in u8. The same list thus reaches both ends of each type.
  const auto xs = spread<T>({T(0), T(1), T(2), T(7), T(16), T(100), L::max(), T(L::max() - 1),
                             L::min(), T(L::min() + 1), T(-1), T(-12), T(-128)});
  // Square and sign keep the operand's type for signed and unsigned integers alike, so both can be
  // read back as T.
  const auto squares = compute<T>(nuv::ops::dispatch_table<"square", 1>(), xs);
  const auto signs = compute<T>(nuv::ops::dispatch_table<"sign", 1>(), xs);
  for (std::size_t i = 0; i < xs.size(); ++i) {
    const T x = xs[i];
    // The low bits of the 64-bit product are those of the product in T.
    ASSERT_EQ(squares[i], static_cast<T>(std::uint64_t(x) * std::uint64_t(x))) << +x;
    // The difference of the two comparisons is -1, 0 or 1, and never negative for an unsigned
    // type. The unary plus makes 8-bit values print as numbers instead of characters.
    ASSERT_EQ(signs[i], static_cast<T>((x > 0) - (x < 0))) << +x;
  }
  // Unsigned types are left out: their negation has a wider dtype and absolute has no entry for
  // them, so reading either back as T would fail.
  if constexpr (std::is_signed_v<T>) {
    const auto negated = compute<T>(nuv::ops::dispatch_table<"negative", 1>(), xs);
    const auto absolute = compute<T>(nuv::ops::dispatch_table<"absolute", 1>(), xs);
    for (std::size_t i = 0; i < xs.size(); ++i) {
      const T x = xs[i];
      // The minimum has no positive counterpart in T and wraps to itself. It is picked out first
      // because negating it in C++ would overflow for the 32- and 64-bit types.
      const T expected_negation = x == L::min() ? L::min() : T(-x);
      ASSERT_EQ(negated[i], expected_negation) << +x;
      // The absolute value goes through the same negation, so the minimum stays negative.
      ASSERT_EQ(absolute[i], x < 0 ? expected_negation : x) << +x;
    }
  }
}

TEST(UnaryIntegerEdges, NamedCases) {
  // 16 * 16 is 256, whose low byte is 0. -12 squared is 144, which reads as 144 - 256 = -112 in
  // i8.
  EXPECT_EQ(compute<std::int8_t>(nuv::ops::dispatch_table<"square", 1>(),
                                 std::vector<std::int8_t>{16, -12}),
            (std::vector<std::int8_t>{0, -112}));
  // 255 squared is 65025 = 254 * 256 + 1, which leaves 1.
  EXPECT_EQ(compute<std::uint8_t>(nuv::ops::dispatch_table<"square", 1>(),
                                  std::vector<std::uint8_t>{255}),
            (std::vector<std::uint8_t>{1}));
  // 200 would be negative as an i8, so this fails if the comparison is made on the signed type.
  EXPECT_EQ(compute<std::uint8_t>(nuv::ops::dispatch_table<"sign", 1>(),
                                  std::vector<std::uint8_t>{0, 200}),
            (std::vector<std::uint8_t>{0, 1}));
  EXPECT_EQ(compute<std::int8_t>(nuv::ops::dispatch_table<"absolute", 1>(),
                                 std::vector<std::int8_t>{-128}),
            (std::vector<std::int8_t>{-128}));
  EXPECT_EQ(compute<std::int32_t>(nuv::ops::dispatch_table<"negative", 1>(),
                                  std::vector<std::int32_t>{-2147483647 - 1}),
            (std::vector<std::int32_t>{-2147483647 - 1}));
}

// ---- f32 and f64

template <class T>
class UnaryFloats : public ::testing::Test {};
using FloatTypes = nuv::test::TestTypes<nuv::ops::common::NativeFloats>;
TYPED_TEST_SUITE(UnaryFloats, FloatTypes);

// Builds a NaN that can be recognised after an operation: the default quiet NaN with two low
// payload bits set and, if asked, the sign bit. In f32 this is 0x7FC00005, or 0xFFC00005 when
// negative.
template <class T>
T nan_with_payload(bool negative) {
  using Bits = decltype(bits_of(T{}));
  // Adding bits to a quiet NaN keeps it quiet, so the payload is the part an operation might lose.
  Bits bits = bits_of(std::numeric_limits<T>::quiet_NaN()) | Bits{5};
  if (negative) bits |= Bits{1} << (8 * sizeof(T) - 1);
  return std::bit_cast<T>(bits);
}

// The shared inputs of the float tests: both zeros, halves, the limits of the type, infinities,
// two NaNs and values near the overflow of exp, followed by an even sweep.
template <class T>
std::vector<T> float_edges() {
  using L = std::numeric_limits<T>;
  // exp(88.7) is still finite in f32, while exp(700) overflows there and stays finite in f64. The
  // square of 1e-30 underflows to zero in f32 but not in f64.
  std::vector<T> values = {T(0),          -T(0),          T(1),           T(-1),
                           T(0.5),        T(-0.5),        T(1.5),         T(2.5),
                           T(-2.5),       T(-0.4),        T(0.1),         T(3),
                           L::max(),      L::lowest(),    L::min(),       L::denorm_min(),
                           L::infinity(), -L::infinity(), L::quiet_NaN(), nan_with_payload<T>(true),
                           T(700),        T(-700),        T(88.7),        T(1e-30)};
  // The sweep gives 81 values from -14.8 to 14.8 in steps of 0.37, inside and outside the domain
  // of asin and acos.
  for (int i = -40; i <= 40; ++i)
    values.push_back(T(i) * T(0.37));
  // 24 listed values and 81 swept ones make 105, and four copies reach 420 elements.
  return spread(values);
}

TYPED_TEST(UnaryFloats, SignBitRulesKeepNaNPayloads) {
  using T = TypeParam;
  const auto xs = float_edges<T>();
  // The shift is done in the unsigned type of the same width, giving bit 31 for f32 and bit 63 for
  // f64.
  const auto sign_bit = decltype(bits_of(T{}))(1) << (8 * sizeof(T) - 1);
  const auto negated = compute<T>(nuv::ops::dispatch_table<"negative", 1>(), xs);
  const auto absolute = compute<T>(nuv::ops::dispatch_table<"absolute", 1>(), xs);
  const auto signs = compute<T>(nuv::ops::dispatch_table<"sign", 1>(), xs);
  const auto canonical = bits_of(std::numeric_limits<T>::quiet_NaN());
  for (std::size_t i = 0; i < xs.size(); ++i) {
    // Negation flips the sign bit for a NaN as well and leaves the payload alone. Comparing the
    // values would fail for each NaN, so the patterns are compared.
    ASSERT_EQ(bits_of(negated[i]), bits_of(xs[i]) ^ sign_bit) << i;
    ASSERT_EQ(bits_of(absolute[i]), bits_of(xs[i]) & ~sign_bit) << i;
    // Unlike the integer rule, a zero gives 1 or -1 according to its sign bit. A NaN gives the
    // default quiet NaN, so the payload and sign of the negative NaN in the inputs are dropped.
    const auto expected_sign = std::isnan(xs[i]) ? canonical : bits_of(std::copysign(T(1), xs[i]));
    ASSERT_EQ(bits_of(signs[i]), expected_sign) << i;
  }
  // Ties the reference pattern to fixed bits, so the check above does not depend on which quiet
  // NaN the standard library returns.
  EXPECT_EQ(canonical, sizeof(T) == 4 ? 0x7FC00000u : 0x7FF8000000000000u);
}

// The rule of each operation in T, as the C library or IEEE give it.
template <class T>
struct FloatCase {
  // Held by reference, so the table must outlive the case.
  const OpDescriptor<1>& table;
  // A plain function pointer takes both C library functions and lambdas without captures.
  T (*rule)(T);
};

// Pairs each operation with the scalar function it must agree with. The sign-bit operations are
// missing because they have rules of their own on bit patterns, and log because its table has
// another type.
template <class T>
std::vector<FloatCase<T>> float_cases() {
  constexpr bool f32 = std::same_as<T, float>;
  // Chooses the C function of the right precision. The branch has to be if constexpr: with a plain
  // if, both returns would take part in deducing the return type, and the two pointer types
  // conflict.
  auto pick = [](float (*f)(float), double (*d)(double)) {
    if constexpr (f32) {
      return f;
    } else {
      return d;
    }
  };
  return {
      {nuv::ops::dispatch_table<"square", 1>(), [](T x) { return T(x * x); }},
      {nuv::ops::dispatch_table<"sqrt", 1>(), [](T x) { return std::sqrt(x); }},
      {nuv::ops::dispatch_table<"exp", 1>(), pick(::expf, ::exp)},
      {nuv::ops::dispatch_table<"sin", 1>(), pick(::sinf, ::sin)},
      {nuv::ops::dispatch_table<"cos", 1>(), pick(::cosf, ::cos)},
      {nuv::ops::dispatch_table<"tan", 1>(), pick(::tanf, ::tan)},
      {nuv::ops::dispatch_table<"asin", 1>(), pick(::asinf, ::asin)},
      {nuv::ops::dispatch_table<"acos", 1>(), pick(::acosf, ::acos)},
      {nuv::ops::dispatch_table<"atan", 1>(), pick(::atanf, ::atan)},
      {nuv::ops::dispatch_table<"floor", 1>(), [](T x) { return std::floor(x); }},
      {nuv::ops::dispatch_table<"ceil", 1>(), [](T x) { return std::ceil(x); }},
      {nuv::ops::dispatch_table<"round", 1>(), [](T x) { return std::round(x); }},
  };
}

TYPED_TEST(UnaryFloats, EachElementIsTheRuleOfItsPrecision) {
  using T = TypeParam;
  const auto xs = float_edges<T>();
  for (const FloatCase<T>& c : float_cases<T>()) {
    SCOPED_TRACE(c.table.name);
    const auto ys = compute<T>(c.table, xs);
    for (std::size_t i = 0; i < xs.size(); ++i) {
      // The volatile read makes the expected value come from a separate scalar call at run time.
      volatile T x = xs[i];
      const T expected = c.rule(x);
      // Results must match bit for bit, which includes the sign of a zero. For NaN results it is
      // enough that both are NaN.
      ASSERT_TRUE(bits_of(ys[i]) == bits_of(expected) ||
                  (std::isnan(ys[i]) && std::isnan(expected)))
          << i << " " << xs[i];
    }
  }
  // No LogArgs are passed, so the default ones apply and the result must be the plain natural
  // logarithm.
  const auto logs = compute<T>(nuv::ops::dispatch_table<"log", 1, op1::log::LogArgs>(), xs);
  for (std::size_t i = 0; i < xs.size(); ++i) {
    volatile T x = xs[i];
    // The overload follows T, so the f32 expectation is computed in f32 and not rounded down from
    // f64.
    const T expected = std::log(T(x));
    ASSERT_TRUE(bits_of(logs[i]) == bits_of(expected) ||
                (std::isnan(logs[i]) && std::isnan(expected)));
  }
}

TYPED_TEST(UnaryFloats, NamedCases) {
  using T = TypeParam;
  const T inf = std::numeric_limits<T>::infinity();
  // Halves go away from zero: 2.5 gives 3 and -2.5 gives -3. 0.49999997 is the largest f32 below
  // one half; adding 0.5 and taking the floor would round the sum up to 1 in f32, where the right
  // answer is 0.
  const auto rounded = compute<T>(nuv::ops::dispatch_table<"round", 1>(),
                                  std::vector<T>{T(0.5), T(1.5), T(2.5), T(-0.5), T(-2.5), T(-0.4),
                                                 T(0.49999997f), inf, -T(0)});
  EXPECT_EQ(rounded, (std::vector<T>{1, 2, 3, -1, -3, -0.0, 0, inf, -0.0}));
  // The vector comparison above treats -0.0 and 0.0 as equal, so the sign of the zero made from
  // -0.4 is checked by itself.
  EXPECT_TRUE(std::signbit(rounded[5]));
  EXPECT_FALSE(std::signbit(rounded[6]));
  EXPECT_EQ(compute<T>(nuv::ops::dispatch_table<"floor", 1>(), std::vector<T>{T(-0.5)})[0], T(-1));
  const T ceiled = compute<T>(nuv::ops::dispatch_table<"ceil", 1>(), std::vector<T>{T(-0.5)})[0];
  // Rounding -0.5 up reaches zero from below, and the zero keeps the minus sign.
  EXPECT_TRUE(ceiled == 0 && std::signbit(ceiled));
  const auto roots =
      compute<T>(nuv::ops::dispatch_table<"sqrt", 1>(), std::vector<T>{T(-1), -T(0), T(4)});
  EXPECT_TRUE(std::isnan(roots[0]));
  // The square root of -0.0 is -0.0, not a NaN as for other negative numbers.
  EXPECT_TRUE(roots[1] == 0 && std::signbit(roots[1]));
  EXPECT_EQ(roots[2], T(2));
  const auto logs = compute<T>(nuv::ops::dispatch_table<"log", 1, op1::log::LogArgs>(),
                               std::vector<T>{T(0), T(-1), T(1)});
  EXPECT_EQ(logs[0], -inf);
  EXPECT_TRUE(std::isnan(logs[1]));
  EXPECT_EQ(logs[2], T(0));
  const auto signs =
      compute<T>(nuv::ops::dispatch_table<"sign", 1>(), std::vector<T>{-T(0), T(0), -inf});
  EXPECT_EQ(signs, (std::vector<T>{-1, 1, -1}));
}

// ---- logarithm to a base

op1::log::LogArgs base_of(double base) {
  // LogArgs holds the factor 1 / ln(base) and not the base. For base 10 it is about 0.434, and the
  // kernel multiplies each natural logarithm by it.
  return {1.0 / std::log(base)};
}

TEST(LogToABase, ProductWithTheReciprocalLogarithm) {
  const auto& table = nuv::ops::dispatch_table<"log", 1, op1::log::LogArgs>();
  // The exact comparison pins the method: the logarithm is multiplied by a reciprocal that was
  // already rounded, which gives a value just below 3. A version that returned exactly 3 would
  // fail.
  EXPECT_EQ(compute<double>(table, std::vector<double>{1000.0}, base_of(10)),
            (std::vector<double>{2.9999999999999996}));
  EXPECT_EQ(compute<double>(table, std::vector<double>{8.0}, base_of(2)),
            (std::vector<double>{2.9999999999999996}));
  const double inf = std::numeric_limits<double>::infinity();
  // Base 1: the factor is +inf.
  const auto one = compute<double>(table, std::vector<double>{2, 1, 0.5, 0, -1}, base_of(1));
  // ln 2 is positive, and a positive number times +inf is +inf.
  EXPECT_EQ(one[0], inf);
  // ln 1 is 0, and 0 times infinity is NaN.
  EXPECT_TRUE(std::isnan(one[1]));
  EXPECT_EQ(one[2], -inf);
  EXPECT_EQ(one[3], -inf);
  // The logarithm of -1 is already NaN before the factor is applied.
  EXPECT_TRUE(std::isnan(one[4]));
  // Base 0: the factor is -0.0.
  const auto zero = compute<double>(table, std::vector<double>{2, 0.5, 0}, base_of(0));
  // ln 2 times -0.0 keeps the minus sign, while ln 0.5 is negative and turns the zero positive in
  // the next check.
  EXPECT_TRUE(zero[0] == 0 && std::signbit(zero[0]));
  EXPECT_TRUE(zero[1] == 0 && !std::signbit(zero[1]));
  // ln 0 is -inf, and infinity times zero is NaN.
  EXPECT_TRUE(std::isnan(zero[2]));
  // A negative base makes every element NaN.
  for (double y : compute<double>(table, std::vector<double>{2, 0.5, 1}, base_of(-2)))
    EXPECT_TRUE(std::isnan(y));
}

TEST(LogToABase, F32AndF16RoundTheFactorAndTheLogarithmFirst) {
  const auto& table = nuv::ops::dispatch_table<"log", 1, op1::log::LogArgs>();
  const double factor = 1.0 / std::log(10.0);
  std::vector<float> xs;
  for (int i = 1; i < 300; ++i)
    xs.push_back(float(i) * 0.731f);
  const auto ys = compute<float>(table, xs, op1::log::LogArgs{factor});
  for (std::size_t i = 0; i < xs.size(); ++i) {
    // Storing the logarithm in a volatile float forces it to f32 before the product, so no extra
    // precision reaches the expected value.
    volatile float ln = ::logf(xs[i]);
    ASSERT_EQ(ys[i], ln * static_cast<float>(factor)) << i;
  }
  // The factor is narrowed in two steps, from f64 to f32 and then to f16, as the expected f16
  // product needs it.
  const Half f16_factor = f32_to_f16(static_cast<float>(factor));
  std::vector<Half> hs;
  // Every seventh pattern from 0 up to, but not including, the one for infinity, so the samples
  // are finite and not negative. The first is zero, whose logarithm is -inf.
  for (std::uint16_t bits = 0; bits < 0x7C00; bits += 7)
    hs.push_back(Half{bits});
  const auto hy = compute<Half>(table, hs, op1::log::LogArgs{factor});
  for (std::size_t i = 0; i < hs.size(); ++i) {
    // The logarithm is rounded to f16 before it is multiplied and the product is rounded once
    // more. Staying in f32 until the end could change the last bit.
    const Half ln = f32_to_f16(::logf(f16_to_f32(hs[i])));
    volatile float product = f16_to_f32(ln) * f16_to_f32(f16_factor);
    ASSERT_EQ(hy[i].bits, f32_to_f16(product).bits) << hs[i].bits;
  }
  // Without a base, the natural logarithm.
  EXPECT_EQ(compute<float>(table, std::vector<float>{10.0f})[0], ::logf(10.0f));
}

// ---- f16

std::vector<Half> every_f16() {
  // Element i has the bit pattern i. The tests below rely on this and use the loop index as the
  // input pattern.
  std::vector<Half> all(65536);
  for (std::size_t i = 0; i < all.size(); ++i)
    all[i] = Half{static_cast<std::uint16_t>(i)};
  return all;
}

TEST(UnaryHalf, EveryPatternThroughF32) {
  const auto xs = every_f16();
  // The expected value goes through the same conversions, so even NaN patterns have to match here.
  const auto same = [](Half got, Half want) { return got.bits == want.bits; };
  for (const FloatCase<float>& c : float_cases<float>()) {
    SCOPED_TRACE(c.table.name);
    const auto ys = compute<Half>(c.table, xs);
    for (std::size_t i = 0; i < xs.size(); ++i) {
      // The f32 rules serve for f16 as well: widen, apply the rule, round the result once.
      volatile float x = f16_to_f32(xs[i]);
      ASSERT_TRUE(same(ys[i], f32_to_f16(c.rule(x)))) << std::hex << i;
    }
  }
  const auto negated = compute<Half>(nuv::ops::dispatch_table<"negative", 1>(), xs);
  const auto absolute = compute<Half>(nuv::ops::dispatch_table<"absolute", 1>(), xs);
  const auto signs = compute<Half>(nuv::ops::dispatch_table<"sign", 1>(), xs);
  for (std::size_t i = 0; i < xs.size(); ++i) {
    // Negation works on the pattern directly. A signalling NaN such as 0x7C01 becomes 0xFC01 and
    // is not quieted, unlike in absolute.
    ASSERT_EQ(negated[i].bits, i ^ 0x8000u);
    // A NaN has all exponent bits set and a fraction that is not zero, so it lies above the
    // pattern of infinity once the sign is removed.
    const bool nan = (i & 0x7FFF) > 0x7C00;
    // Clearing the sign through f32 quiets a NaN.
    ASSERT_EQ(absolute[i].bits, (i & 0x7FFF) | (nan ? 0x200u : 0u)) << std::hex << i;
    // Apart from NaN the result is 1.0 with the sign bit of the input, so both zeros give 1 or -1
    // here too.
    ASSERT_EQ(signs[i].bits, nan ? 0x7E00u : 0x3C00u | (i & 0x8000u)) << std::hex << i;
  }
}

TEST(UnaryHalf, NamedCases) {
  // Sends a single pattern through an operation and returns the pattern of the result.
  auto one = [](const OpDescriptor<1>& table, std::uint16_t bits) {
    return compute<Half>(table, std::vector<Half>{Half{bits}})[0].bits;
  };
  EXPECT_EQ(one(nuv::ops::dispatch_table<"exp", 1>(), 0x4A00), 0x7C00);     // e^12 > 65504
  EXPECT_EQ(one(nuv::ops::dispatch_table<"square", 1>(), 0x5CB0), 0x7C00);  // 300 squared
  EXPECT_EQ(one(nuv::ops::dispatch_table<"absolute", 1>(), 0x8000), 0x0000);
  // 0xFD00 loses its sign to become 0x7D00 and gains the quiet bit 0x200, which gives 0x7F00.
  EXPECT_EQ(one(nuv::ops::dispatch_table<"absolute", 1>(), 0xFD00), 0x7F00);
  EXPECT_EQ(one(nuv::ops::dispatch_table<"absolute", 1>(), 0x7C01), 0x7E01);
  EXPECT_EQ(one(nuv::ops::dispatch_table<"negative", 1>(), 0x7E00), 0xFE00);
  EXPECT_EQ(one(nuv::ops::dispatch_table<"negative", 1>(), 0x7C01), 0xFC01);
  // Negative zero gives -1.0, whose pattern is 0xBC00.
  EXPECT_EQ(one(nuv::ops::dispatch_table<"sign", 1>(), 0x8000), 0xBC00);
  EXPECT_EQ(one(nuv::ops::dispatch_table<"sign", 1>(), 0xFE00), 0x7E00);
  EXPECT_EQ(one(nuv::ops::dispatch_table<"round", 1>(), 0x3800), 0x3C00);  // 0.5
  EXPECT_EQ(one(nuv::ops::dispatch_table<"round", 1>(), 0x4100), 0x4200);  // 2.5
  EXPECT_EQ(one(nuv::ops::dispatch_table<"round", 1>(), 0xB666), 0x8000);  // -0.4
  EXPECT_TRUE((one(nuv::ops::dispatch_table<"sqrt", 1>(), 0xBC00) & 0x7FFF) > 0x7C00);
}

// ---- complex

TEST(UnaryComplex, FormulasInTheComponentPrecision) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // An infinite component makes the modulus infinite even when the other one is NaN.
  EXPECT_EQ(compute<double>(nuv::ops::dispatch_table<"absolute", 1>(),
                            std::vector<Complex<double>>{{3, 4}, {inf, nan}, {-0.0, 0}}),
            (std::vector<double>{5, inf, 0}));
  const auto f32 = compute<float>(nuv::ops::dispatch_table<"absolute", 1>(),
                                  std::vector<Complex<float>>{{3, 4}, {float(inf), float(nan)}});
  EXPECT_EQ(f32, (std::vector<float>{5, float(inf)}));
  const auto negated = compute<Complex<double>>(nuv::ops::dispatch_table<"negative", 1>(),
                                                std::vector<Complex<double>>{{0, -0.0}});
  // Each component has its sign flipped. Subtracting from zero would turn the real part 0 into +0
  // and lose the sign.
  EXPECT_TRUE(std::signbit(negated[0].re) && !std::signbit(negated[0].im));
  // (1 + i) squared is 2i, and (1 + 2i) squared is 1 - 4 + 4i = -3 + 4i.
  EXPECT_EQ(compute<Complex<float>>(nuv::ops::dispatch_table<"square", 1>(),
                                    std::vector<Complex<float>>{{1, 1}, {1, 2}}),
            (std::vector<Complex<float>>{{0, 2}, {-3, 4}}));
}

TEST(UnaryComplex, SquareRoundsEachStepInF32) {
  std::vector<Complex<float>> zs;
  for (int i = 0; i < 100; ++i)
    zs.push_back({1.0f + float(i) * 1.1e-3f, 3.3f - float(i) * 7.7e-4f});
  const auto squares = compute<Complex<float>>(nuv::ops::dispatch_table<"square", 1>(), zs);
  const auto moduli = compute<float>(nuv::ops::dispatch_table<"absolute", 1>(), zs);
  for (std::size_t i = 0; i < zs.size(); ++i) {
    volatile float a = zs[i].re, b = zs[i].im;
    // Each product is stored and so rounded to f32 before the sum or difference. A fused
    // multiply-add would skip one of these roundings and could differ in the last bit.
    volatile float aa = a * a, bb = b * b, t = a * b;
    ASSERT_EQ(squares[i].re, aa - bb);
    ASSERT_EQ(squares[i].im, t + t);
    ASSERT_EQ(moduli[i], ::hypotf(a, b));
  }
}

// ---- read path

TEST(UnaryReadPath, EmptyRegionsAndBufferChecks) {
  storage::ReadContext ctx;
  // An array of length zero must read back as no elements, without an error.
  const auto empty =
      unary(nuv::ops::dispatch_table<"sqrt", 1>(), array_operand(std::vector<float>{}));
  EXPECT_TRUE(read_all(empty, ctx).empty());
  // absolute of Complex<f32> checks its buffer against f32.
  const auto node = unary(nuv::ops::dispatch_table<"absolute", 1>(),
                          array_operand(std::vector<Complex<float>>{{3, 4}, {0, 1}}));
  const RegionVec region = storage::full_region(node.shape());
  // Two f32 results need 8 bytes. The message must name the result's f32 and not the input's
  // Complex<f32>, which would ask for 16.
  TestBuffer short_buffer(4);
  expect_error([&] { node.read_data(region.span(), short_buffer.span(), ctx); },
               ErrorKind::InvalidBufferSize,
               "Unexpected buffer size 4 requested 2 nitems with dtype f32 (required size: 8)");
  // The size is right this time, so only the alignment can be at fault.
  TestBuffer misaligned(8, 2);
  expect_error([&] { node.read_data(region.span(), misaligned.span(), ctx); },
               ErrorKind::InvalidArgument,
               "Buffer pointer is not aligned to required alignment 4 for dtype f32");
}

TEST(UnaryReadPath, InputErrorsPassUnchanged) {
  const std::uint64_t shape[] = {4};
  // Fails its first read.
  auto failing = [&] {
    return TestOperand{storage::make_any<CountingNode>(plain_from(std::vector<float>(4, 1), shape),
                                                       std::nullopt, std::size_t{0}),
                       std::nullopt};
  };
  for (const auto* table :
       {&nuv::ops::dispatch_table<"sqrt", 1>(), &nuv::ops::dispatch_table<"negative", 1>()}) {
    // Built outside the try block: making the node must not read the input yet, so an error at
    // this point would fail the test.
    const auto node = unary(*table, failing());
    storage::ReadContext ctx;
    try {
      read_all(node, ctx);
      // Reached only if the read succeeded, that is, if the error of the input was lost.
      ADD_FAILURE();
    } catch (const Error& e) {
      // The text must arrive as it was thrown, with no operation name added to it.
      EXPECT_STREQ(e.what(), "injected failure");
    }
  }
  // The log table is checked separately because its kernels also carry an argument, and they must
  // pass the error on as well.
  const auto log_node = unary(nuv::ops::dispatch_table<"log", 1, op1::log::LogArgs>(), failing(),
                              op1::log::LogArgs{0.5});
  storage::ReadContext ctx;
  EXPECT_THROW(read_all(log_node, ctx), Error);
}

}  // namespace
