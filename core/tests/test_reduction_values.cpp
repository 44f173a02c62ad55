// Reduction values: every reduction over every admitted real type against a
// plain reference, for several axis sets and chunkings; then the exact rules
// (widening, wrapping, fold order, NaN and signed zeros, ddof, complex).
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "nuv/ops/reduction/accumulate.hpp"
#include "nuv/ops/registry.hpp"
#include "nuv/util/half.hpp"
#include "reduction_fixtures.hpp"
#include "type_lists.hpp"

using namespace nuv;
using namespace nuv::test;
namespace red = nuv::ops::reduction;

namespace {

// Half is a class type, so is_floating_point_v is false for it and it must be named here.
// Otherwise RefAcc would send it down the unsigned integer path.
template <class T>
constexpr bool kFloat = std::is_floating_point_v<T> || std::is_same_v<T, Half>;

// Brings any real element to double so that one comparison code serves all types. Half goes
// through its conversion function because its bits are not a number to cast. 64-bit integers above
// 2^53 would round here, but the values from sample are far smaller.
template <class T>
double to_double(T x) {
  if constexpr (std::is_same_v<T, Half>) {
    return f16_to_f32(x);
  } else {
    return static_cast<double>(x);
  }
}

// Small values whose sums and products are exact in any order: integers in
// [-2, 2] (unsigned [0, 3]), floats among powers of two and zero.
template <class T>
T sample(std::size_t i) {
  // 7 has no common factor with the 9 entries, so (i * 7) % 9 visits each entry once in nine
  // steps: indices 0, 7, 5, 3, 1, 8, 6, 4, 2. The repeated 1 and -1 give ties. There is no -0.0 in
  // the table, so plain equality is enough for the minimum and maximum checks.
  static constexpr double kFloats[] = {-2, -1, -0.5, 0, 0.5, 1, 2, 1, -1};
  if constexpr (std::is_same_v<T, bool>) {
    // Since 7 leaves 1 modulo 3, this is false when i is a multiple of 3 and true otherwise:
    // false, true, true, and so on.
    return (i * 7) % 3 != 0;
  } else if constexpr (std::is_same_v<T, Half>) {
    return f32_to_f16(static_cast<float>(kFloats[(i * 7) % 9]));
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(kFloats[(i * 7) % 9]);
  } else if constexpr (std::is_signed_v<T>) {
    // The remainder becomes an int before 2 is taken off, so the subtraction is signed and does
    // not wrap in size_t. i = 0, 1, 2, 3, 4 give -2, 0, 2, -1, 1.
    return static_cast<T>(static_cast<int>((i * 7) % 5) - 2);
  } else {
    return static_cast<T>((i * 7) % 4);
  }
}

// Sums and products as the reductions define them: integers wrap in 64 bits.
template <class T>
using RefAcc =
    std::conditional_t<kFloat<T>, double,
                       std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>>;

// Folds one group from left to right, starting at 1 for products and 0 for sums. T is the logical
// type and has to be given explicitly, because E differs from it for bool, whose elements are held
// as bytes.
template <class T, class E>
RefAcc<T> ref_fold(const std::vector<E>& xs, bool product) {
  if constexpr (kFloat<T>) {
    double acc = product ? 1.0 : 0.0;
    for (E x : xs)
      acc = product ? acc * to_double(x) : acc + to_double(x);
    return acc;
  } else {
    std::uint64_t acc = product ? 1 : 0;
    for (E x : xs) {
      // The element is first widened to the 64-bit accumulator type, which sign-extends negatives,
      // and only then viewed as unsigned. Unsigned arithmetic wraps by definition, while signed
      // overflow would be undefined. For int8 -2 the word is 2^64 - 2, and adding 3 wraps to 1,
      // the correct signed result.
      const auto v = static_cast<std::uint64_t>(static_cast<RefAcc<T>>(x));
      acc = product ? acc * v : acc + v;
    }
    return static_cast<RefAcc<T>>(acc);
  }
}

// The elements of every output element, row-major over the reduced axes.
template <class T>
std::vector<std::vector<T>> groups(const std::vector<T>& values,
                                   std::span<const std::uint64_t> shape,
                                   const std::vector<std::uint64_t>& reduced_axes) {
  std::vector<bool> reduced(shape.size(), false);
  for (auto a : reduced_axes)
    reduced[a] = true;
  // The output has one slot for each combination of kept indices. With no reduced axis that is one
  // slot per element, and with all axes reduced the product stays at 1, a single slot.
  std::uint64_t nout = 1;
  for (std::size_t k = 0; k < shape.size(); ++k)
    if (!reduced[k]) nout *= shape[k];
  std::vector<std::vector<T>> out(nout);
  for (std::size_t linear = 0; linear < values.size(); ++linear) {
    std::uint64_t rest = linear, slot = 0, scale = 1;
    // Decodes the linear index from the last axis to the first and builds the slot from the kept
    // axes alone. With shape {3, 4, 5} and axis 1 reduced, linear 27 is (1, 1, 2): axis 2 adds 2
    // and sets scale to 5, axis 1 is skipped, axis 0 adds 1 * 5, so the slot is 7.
    for (std::size_t k = shape.size(); k-- > 0;) {
      const std::uint64_t i = rest % shape[k];
      rest /= shape[k];
      if (!reduced[k]) {
        slot += i * scale;
        scale *= shape[k];
      }
    }
    // Elements arrive in ascending linear order, so the order in which reduced_axes lists the axes
    // has no effect. When one axis is reduced, the position inside a group equals the index along
    // that axis, which the argmin and argmax checks rely on.
    out[slot].push_back(values[linear]);
  }
  return out;
}

template <class T>
class ReductionReference : public ::testing::Test {};
using RealTypes = nuv::test::TestTypes<nuv::ops::common::BoolAndOrdered>;
TYPED_TEST_SUITE(ReductionReference, RealTypes);

TYPED_TEST(ReductionReference, EveryReductionEveryAxisSetEveryChunking) {
  using T = TypeParam;
  // bool elements are held as bytes.
  using E = std::conditional_t<std::is_same_v<T, bool>, std::uint8_t, T>;
  // No extent is a multiple of the matching entry in {2, 3, 2} below, so the chunk grid leaves
  // partial chunks at the end of every axis.
  const std::vector<std::uint64_t> shape{3, 4, 5};
  std::vector<E> values(60);
  for (std::size_t i = 0; i < values.size(); ++i)
    values[i] = sample<T>(i);
  // The dtype is passed explicitly because bool values are held in a vector of bytes, whose
  // element type alone would not say that they are bools.
  const ArrayStorageAny plain = plain_from(values, shape, Dtype::scalar(ScalarTraits<T>::kind));
  // The empty set makes every element its own group of one, {2, 0} lists its axes out of order,
  // and {0, 1, 2} folds all 60 elements into one result.
  const std::vector<std::vector<std::uint64_t>> axis_sets{{},     {0},       {1},   {2},
                                                          {2, 0}, {0, 1, 2}, {1, 2}};
  for (std::uint64_t read_size : {std::uint64_t{1}, std::uint64_t{12}, std::uint64_t{1} << 20}) {
    const ArrayStorageAny input = chunked(plain, {2, 3, 2}, read_size).first;
    for (const auto& set : axis_sets) {
      SCOPED_TRACE(::testing::Message()
                   << "read_size " << read_size << " axes " << ::testing::PrintToString(set));
      const auto expected = groups(values, shape, set);
      const std::size_t n = expected.size();
      const auto sums = read_values<RefAcc<T>>(
          reduce(nuv::ops::dispatch_table<"sum", 1, red::AxesArgs>(), input, axes(set)));
      const auto means = read_values<double>(
          reduce(nuv::ops::dispatch_table<"mean", 1, red::AxesArgs>(), input, axes(set)));
      // Variance is taken with ddof 1 and standard deviation with ddof 0, so both divisors are
      // covered. They part on the empty axis set, where a group has one element: the first divides
      // by 0 and must give NaN, the second gives 0.
      const auto vars =
          read_values<double>(reduce(nuv::ops::dispatch_table<"var", 1, red::VarianceArgs>(), input,
                                     red::VarianceArgs{set, 1.0}));
      const auto stds =
          read_values<double>(reduce(nuv::ops::dispatch_table<"std", 1, red::VarianceArgs>(), input,
                                     red::VarianceArgs{set, 0.0}));
      const auto mins = read_values<T>(
          reduce(nuv::ops::dispatch_table<"min", 1, red::AxesArgs>(), input, axes(set)));
      const auto maxs = read_values<T>(
          reduce(nuv::ops::dispatch_table<"max", 1, red::AxesArgs>(), input, axes(set)));
      const auto alls = read_values<bool>(
          reduce(nuv::ops::dispatch_table<"all", 1, red::AxesArgs>(), input, axes(set)));
      const auto anys = read_values<bool>(
          reduce(nuv::ops::dispatch_table<"any", 1, red::AxesArgs>(), input, axes(set)));
      ASSERT_EQ(sums.size(), n);
      for (std::size_t j = 0; j < n; ++j) {
        const auto& xs = expected[j];
        const double count = static_cast<double>(xs.size());
        EXPECT_EQ(sums[j], ref_fold<T>(xs, false));
        // Exact equality is justified here: the sample sums carry no rounding error, so both sides
        // do one division of the same two numbers.
        EXPECT_EQ(means[j], static_cast<double>(ref_fold<T>(xs, false)) / count);
        double mean = 0;
        for (E x : xs)
          mean += to_double(x);
        mean /= count;
        // Two-pass reference: the mean is finished first, then the squared deviations from it are
        // added up. The mean itself can be rounded, so results are compared with a tolerance
        // instead of bit for bit.
        double m2 = 0;
        for (E x : xs)
          m2 += (to_double(x) - mean) * (to_double(x) - mean);
        if (xs.size() > 1) {
          EXPECT_NEAR(vars[j], m2 / (count - 1), 1e-12);
        } else {
          EXPECT_TRUE(std::isnan(vars[j]));
        }
        EXPECT_NEAR(stds[j], std::sqrt(m2 / count), 1e-12);
        // Seeding from xs[0] needs a non-empty group, which holds because no extent of the shape
        // is 0.
        double lo = to_double(xs[0]), hi = lo;
        bool all = true, any = false;
        for (E x : xs) {
          lo = std::min(lo, to_double(x));
          hi = std::max(hi, to_double(x));
          all = all && to_double(x) != 0;
          any = any || to_double(x) != 0;
        }
        EXPECT_EQ(to_double(mins[j]), lo);
        EXPECT_EQ(to_double(maxs[j]), hi);
        EXPECT_EQ(alls[j], all);
        EXPECT_EQ(anys[j], any);
      }
      if constexpr (!std::is_same_v<T, bool>) {
        // Products along axis 0 combine elements 20 apart, which for the integer samples have
        // equal values, so they do not all collapse to 0. The signed group starting at element 0
        // is -2 * -2 * -2 = -8.
        const auto products = read_values<RefAcc<T>>(
            reduce(nuv::ops::dispatch_table<"product", 1, red::AxesArgs>(), input, axes(set)));
        for (std::size_t j = 0; j < n; ++j)
          EXPECT_EQ(products[j], ref_fold<T>(expected[j], true));
      }
    }
    for (std::uint64_t axis = 0; axis < 3; ++axis) {
      const auto expected = groups(values, shape, {axis});
      const auto argmins = read_values<std::uint64_t>(
          reduce(nuv::ops::dispatch_table<"argmin", 1, red::AxisArg>(), input, red::AxisArg{axis}));
      const auto argmaxs = read_values<std::uint64_t>(
          reduce(nuv::ops::dispatch_table<"argmax", 1, red::AxisArg>(), input, red::AxisArg{axis}));
      for (std::size_t j = 0; j < expected.size(); ++j) {
        // min_element and max_element both return the first of equal elements, so this also pins
        // the tie rule. Ties are frequent: along axis 0 the integer samples of a group are all
        // equal, and the answer must be 0 however the axis is split into chunks.
        std::vector<double> xs;
        for (E x : expected[j])
          xs.push_back(to_double(x));
        EXPECT_EQ(argmins[j], std::min_element(xs.begin(), xs.end()) - xs.begin());
        EXPECT_EQ(argmaxs[j], std::max_element(xs.begin(), xs.end()) - xs.begin());
      }
    }
  }
}

// ---- single-axis helpers for the exact rules

template <class Out, class T, class Extra>
std::vector<Out> reduce_1d(const ops::common::OpDescriptor<1, Extra>& table,
                           const std::vector<T>& values, Extra extra,
                           DtypeScalarKind kind = ScalarTraits<T>::kind) {
  // The whole vector becomes one axis, so its length is the only extent. The kind parameter lets
  // bytes be labelled as bool when the element type says uint8.
  const std::uint64_t shape[] = {values.size()};
  return read_values<Out>(reduce(table, plain_from(values, shape, Dtype::scalar(kind)), extra));
}
// Reduces the single axis away, which leaves one output element, taken with [0]. Out must be named
// by the caller because it often differs from T, as with int8 input and an int64 sum.
template <class Out, class T>
Out reduce_all(const ops::common::OpDescriptor<1, red::AxesArgs>& table, const std::vector<T>& v,
               DtypeScalarKind kind = ScalarTraits<T>::kind) {
  return reduce_1d<Out>(table, v, axes({0}), kind)[0];
}
// Runs the variance reduction, or its square root when std_dev is set, over one axis and returns
// the single result. T may be complex, since the result is a real double in that case too.
template <class T>
double var_of(const std::vector<T>& v, double ddof, bool std_dev = false) {
  const auto& table = std_dev ? nuv::ops::dispatch_table<"std", 1, red::VarianceArgs>()
                              : nuv::ops::dispatch_table<"var", 1, red::VarianceArgs>();
  return reduce_1d<double>(table, v, red::VarianceArgs{{0}, ddof})[0];
}
// Gives the index of the best element of a one-axis array, the largest if max is set and the
// smallest otherwise.
template <class T>
std::uint64_t arg_of(const std::vector<T>& v, bool max,
                     DtypeScalarKind kind = ScalarTraits<T>::kind) {
  const auto& table = max ? nuv::ops::dispatch_table<"argmax", 1, red::AxisArg>()
                          : nuv::ops::dispatch_table<"argmin", 1, red::AxisArg>();
  return reduce_1d<std::uint64_t>(table, v, red::AxisArg{0}, kind)[0];
}

constexpr auto kBool = DtypeScalarKind::Bool;
constexpr auto kF16 = DtypeScalarKind::F16;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Foreign bool bytes (2, 0x80, 0xFE...) reduce as the 0/1 bytes they stand
// for, under chunkings that split the reduced axes, and bool results hold
// only 0 or 1.
TEST(ReductionBool, EveryNonZeroByteIsTrue) {
  // 5 has no common factor with the 8 entries, so (i * 5) % 8 reaches every byte within eight
  // elements. Zero is listed twice, which gives the false elements the all, any and argmin cases
  // need.
  static constexpr std::uint8_t kBytes[] = {0, 2, 0x80, 0xFE, 1, 0xFF, 0, 0x40};
  const std::vector<std::uint64_t> shape{3, 4, 5};
  std::vector<std::uint8_t> foreign(60), clean(60);
  for (std::size_t i = 0; i < foreign.size(); ++i) {
    foreign[i] = kBytes[(i * 5) % 8];
    clean[i] = foreign[i] != 0;
  }
  const Dtype dtype = Dtype::scalar(DtypeScalarKind::Bool);
  for (std::uint64_t read_size : {std::uint64_t{1}, std::uint64_t{7}}) {
    const ArrayStorageAny input =
        chunked(plain_from(foreign, shape, dtype), {2, 3, 2}, read_size).first;
    // The same chunking, so folds of either visit the elements in one order.
    const ArrayStorageAny reference =
        chunked(plain_from(clean, shape, dtype), {2, 3, 2}, read_size).first;
    storage::ReadContext ctx;
    // Compares the raw result bytes of both inputs, so floating-point results must agree in every
    // bit. This is stricter than comparing values, and it is why the reference has to share the
    // chunking.
    const auto same = [&](const auto& table, auto extra) {
      const auto got = read_all(reduce(table, input, extra), ctx);
      EXPECT_EQ(got, read_all(reduce(table, reference, extra), ctx)) << table.name;
      // Applies to reductions whose result is itself bool. Equality with the reference alone would
      // not show that its bytes are 0 or 1, so they are checked separately.
      if (reduce(table, input, extra).dtype() == dtype) {
        for (std::byte b : got)
          EXPECT_LE(std::to_integer<unsigned>(b), 1u) << table.name;
      }
    };
    for (const auto& set : std::vector<std::vector<std::uint64_t>>{{0, 2}, {1}, {0, 1, 2}}) {
      same(nuv::ops::dispatch_table<"sum", 1, red::AxesArgs>(), axes(set));
      same(nuv::ops::dispatch_table<"mean", 1, red::AxesArgs>(), axes(set));
      same(nuv::ops::dispatch_table<"min", 1, red::AxesArgs>(), axes(set));
      same(nuv::ops::dispatch_table<"max", 1, red::AxesArgs>(), axes(set));
      same(nuv::ops::dispatch_table<"all", 1, red::AxesArgs>(), axes(set));
      same(nuv::ops::dispatch_table<"any", 1, red::AxesArgs>(), axes(set));
      same(nuv::ops::dispatch_table<"var", 1, red::VarianceArgs>(), red::VarianceArgs{set, 0.0});
      same(nuv::ops::dispatch_table<"std", 1, red::VarianceArgs>(), red::VarianceArgs{set, 1.0});
    }
    for (std::uint64_t axis = 0; axis < 3; ++axis) {
      same(nuv::ops::dispatch_table<"argmin", 1, red::AxisArg>(), red::AxisArg{axis});
      same(nuv::ops::dispatch_table<"argmax", 1, red::AxisArg>(), red::AxisArg{axis});
    }
  }
  // Each non-zero byte counts once, giving 3. Adding the bytes as numbers would give 258.
  EXPECT_EQ((reduce_all<std::uint64_t>(nuv::ops::dispatch_table<"sum", 1, red::AxesArgs>(),
                                       std::vector<std::uint8_t>{2, 0, 1, 255}, kBool)),
            3u);
}

// Covers both sides of 64-bit accumulation. 127 + 1 and -128 * -1 leave the int8 range but give
// 128, because the fold is done in int64. At full width the result wraps: 2^62 * 4 is 2^64, which
// leaves 0, and the int64 maximum plus 1 becomes the minimum.
TEST(ReductionSumProduct, WideningAndWrapping) {
  EXPECT_EQ((reduce_all<std::int64_t>(nuv::ops::dispatch_table<"sum", 1, red::AxesArgs>(),
                                      std::vector<std::int8_t>{127, 1})),
            128);
  EXPECT_EQ((reduce_all<std::uint64_t>(nuv::ops::dispatch_table<"sum", 1, red::AxesArgs>(),
                                       std::vector<std::uint64_t>{18446744073709551615u, 1})),
            0u);
  EXPECT_EQ((reduce_all<std::int64_t>(nuv::ops::dispatch_table<"product", 1, red::AxesArgs>(),
                                      std::vector<std::int64_t>{4611686018427387904, 4})),
            0);
  EXPECT_EQ((reduce_all<std::int64_t>(nuv::ops::dispatch_table<"product", 1, red::AxesArgs>(),
                                      std::vector<std::int8_t>{-128, -1})),
            128);
  EXPECT_EQ((reduce_all<std::int64_t>(
                (nuv::ops::dispatch_table<"sum", 1, red::AxesArgs>()),
                std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::max(), 1})),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ((reduce_all<std::uint64_t>(nuv::ops::dispatch_table<"sum", 1, red::AxesArgs>(),
                                       std::vector<std::uint8_t>{1, 0, 1}, kBool)),
            2u);
}

TEST(ReductionSumProduct, FloatFoldOrderAndSignedZeros) {
  const auto& sum = nuv::ops::dispatch_table<"sum", 1, red::AxesArgs>();
  const auto& product = nuv::ops::dispatch_table<"product", 1, red::AxesArgs>();
  // Fixes a left-to-right fold: (0.1 + 0.2) + 0.3 gives 0.6000000000000001, while 0.1 + (0.2 +
  // 0.3) would give 0.6.
  EXPECT_EQ((reduce_all<double>(sum, std::vector<double>{0.1, 0.2, 0.3})), 0.6000000000000001);
  // Doubles near 1e16 are 2 apart, so adding 1 is a tie that rounds back to 1e16 and the sum ends
  // at 0. The next line has the same values in another order and keeps the 1. Compensated or
  // reordered summation would fail one of the two.
  EXPECT_EQ((reduce_all<double>(sum, std::vector<double>{1e16, 1.0, -1e16})), 0.0);
  EXPECT_EQ((reduce_all<double>(sum, std::vector<double>{1e16, -1e16, 1.0})), 1.0);
  // Narrow floats must be accumulated in double. 2^24 + 1 has no float representation, and a half
  // accumulator adding ones would stop growing at 2048.
  EXPECT_EQ((reduce_all<double>(sum, std::vector<float>{16777216.0f, 1.0f})), 16777217.0);
  EXPECT_EQ((reduce_all<double>(sum, std::vector<Half>(4096, f32_to_f16(1.0f)))), 4096.0);
  // The sum behaves as if it started from +0.0, and +0.0 + -0.0 is +0.0, so the sign is lost even
  // for one element. A product starts from 1.0, and 1.0 * -0.0 keeps the sign.
  EXPECT_EQ(bits_of(reduce_all<double>(sum, std::vector<double>{-0.0})), 0u);
  EXPECT_EQ(bits_of(reduce_all<double>(sum, std::vector<double>{-0.0, -0.0})), 0u);
  EXPECT_TRUE(std::signbit(reduce_all<double>(product, std::vector<double>{-0.0})));
  EXPECT_TRUE(std::isnan(reduce_all<double>(sum, std::vector<double>{kInf, -kInf})));
  EXPECT_TRUE(std::isnan(reduce_all<double>(product, std::vector<double>{0.0, kInf})));
  EXPECT_TRUE(std::isnan(reduce_all<double>(sum, std::vector<double>{1.0, kNaN})));
}

TEST(ReductionSumProduct, ComplexFormulas) {
  const auto& sum = nuv::ops::dispatch_table<"sum", 1, red::AxesArgs>();
  const auto& product = nuv::ops::dispatch_table<"product", 1, red::AxesArgs>();
  using C = Complex<double>;
  // Even a single element is multiplied into the starting value 1 + 0i by the plain formula. The
  // imaginary part is 1 * 0 + 0 * inf, which is NaN, while the real part stays infinite.
  const C p1 = reduce_all<C>(product, std::vector<C>{{kInf, 0.0}});
  EXPECT_EQ(p1.re, kInf);
  EXPECT_TRUE(std::isnan(p1.im));
  // With the same starting value the real part is -0.0 - (0.0 * -0.0), that is -0.0 + 0.0 = +0.0.
  // The imaginary part adds two negative zeros and stays -0.0.
  const C p2 = reduce_all<C>(product, std::vector<C>{{-0.0, -0.0}});
  EXPECT_EQ(bits_of(p2.re), 0u);
  EXPECT_TRUE(std::signbit(p2.im));
  EXPECT_EQ((reduce_all<C>(product, std::vector<C>{{1, 1}, {1, 1}})), (C{0, 2}));
  // Each part of a complex float is widened to double before adding, as 2^24 + 1 shows once more.
  EXPECT_EQ((reduce_all<C>(sum, std::vector<Complex<float>>{{16777216.0f, 0}, {1, 1}})),
            (C{16777217.0, 1}));
}

// Splits the value into low and high 64-bit words, low word first. The right shift of a signed
// value copies the sign bit, so a negative sum keeps its two's complement form: -1 becomes two
// words of all ones.
red::ExactSum exact_sum_of(__int128 v) {
  return {static_cast<std::uint64_t>(v),
          static_cast<std::uint64_t>(static_cast<__int128>(v) >> 64)};
}

// A sum divided by n = 1 against the compiler's own 128-bit conversion,
// around every rounding boundary: ties to even, sticky bits far below the
// kept ones, both signs and the extremes.
TEST(ReductionMean, ExactSumRoundsOnceToNearestEven) {
  using U = unsigned __int128;
  std::vector<U> values = {0,          1,     U{1} << 53, (U{1} << 53) + 1, (U{1} << 64) - 1,
                           U{1} << 64, ~U{0}, ~U{0} >> 1, U{1} << 127};
  for (int e = 54; e < 128; e += 7) {
    const U unit = U{1} << (e - 53);  // the last kept bit's weight
    for (U base : {U{1} << e, (U{1} << e) + unit})
      for (U below : {unit / 2, unit / 2 - 1, unit / 2 + 1, U{1}, unit - 1})
        values.push_back(base + below);
  }
  for (const U v : values) {
    // Each bit pattern is read both ways. ~U{0} is 2^128 - 1 for the unsigned quotient, which
    // rounds to 2^128, and -1 for the signed one. U{1} << 127 is the most negative signed sum.
    const red::ExactSum sum{static_cast<std::uint64_t>(v), static_cast<std::uint64_t>(v >> 64)};
    EXPECT_EQ(red::exact_quotient<false>(sum, 1), static_cast<double>(v));
    EXPECT_EQ(red::exact_quotient<true>(sum, 1), static_cast<double>(static_cast<__int128>(v)));
  }
}

// The quotient sum / n rounded once, against Python's Fraction: sums near
// +-2^127 where rounding the sum first and then dividing is 1 ulp off, ties
// to even with and without a remainder above them, quotients far below 1.
TEST(ReductionMean, QuotientRoundsOnceToNearestEven) {
  // Complementing the lone sign bit gives 2^127 - 1, the largest signed value. The smallest is
  // then built as -(2^127 - 1) - 1, because +2^127 does not fit the type and cannot be negated.
  const __int128 two127m1 = ~(static_cast<__int128>(1) << 127);
  const __int128 low_sum = -two127m1 - 1;
  // Joins the words in unsigned arithmetic before converting. The high words used below all start
  // with 0x7f, so each result is positive and can be negated without overflow.
  auto big = [](std::uint64_t high, std::uint64_t low) {
    return static_cast<__int128>((static_cast<unsigned __int128>(high) << 64) | low);
  };
  struct Case {
    __int128 sum;
    std::uint64_t n;
    double mean;
  };
  // The rows near 2^53 show the tie rule. (2^54 + 2) / 2 is 2^53 + 1, halfway between two doubles,
  // and goes to the even one, 2^53. (3 * (2^53 + 1) + 1) / 3 lies a third above that halfway
  // point, so the remainder must push it up to 2^53 + 2.
  const Case cases[] = {
      {1190882557447635813, 3, 3.969608524825453e+17},
      {two127m1, 1, 1.7014118346046923e+38},
      {two127m1, 3, 5.671372782015641e+37},
      {two127m1, UINT64_MAX, 9.223372036854776e+18},
      {low_sum, 1, -1.7014118346046923e+38},
      {low_sum, 3, -5.671372782015641e+37},
      {low_sum, std::uint64_t{1} << 63, -1.8446744073709552e+19},
      // Sums written as their two 64-bit words.
      {big(0x7ffffffffd069134, 0xe304ef09d7d89773), 3, 5.671372781984958e+37},
      {-big(0x7fffffffffd3d2ff, 0xb382920f9de510a9), 3, -5.67137278201386e+37},
      {big(0x7ffffffffeac1f3b, 0x95c8ac6ea3890e76), 7, 2.4305883351436904e+37},
      {-big(0x7ffffffffd120ddf, 0x94c7bcf63656c85a), 7, -2.4305883351366088e+37},
      {big(0x7ffffffffc4c156c, 0x397214a2bfc569f6), 1025, 1.6599139849690076e+35},
      {big(0x7ffffffffd4269ff, 0xddc58f7c62112586), UINT64_MAX, 9.223372036808797e+18},
      {-big(0x7ffffffffda7e5ff, 0x984d259b30b41fb1), UINT64_MAX, -9.223372036815448e+18},
      {big(0x7ffffffffed78c89, 0xc3d57e80bc1d7ab2), 1000003, 1.7014067303809175e+32},
      {(static_cast<__int128>(1) << 53) + 1, 1, 9007199254740992.0},
      {(static_cast<__int128>(1) << 54) + 2, 2, 9007199254740992.0},
      {3 * ((static_cast<__int128>(1) << 53) + 3), 3, 9007199254740996.0},
      {3 * ((static_cast<__int128>(1) << 53) + 1) + 1, 3, 9007199254740994.0},
      {1, 3, 0.3333333333333333},
      {-1, 7, -0.14285714285714285},
      {1, UINT64_MAX, 5.421010862427522e-20},
      {-static_cast<__int128>(UINT64_MAX - 1), UINT64_MAX, -1.0},
      {0, 5, 0.0},
      {(static_cast<__int128>(1) << 53) - 1, 3, 3002399751580330.5},
      {-(static_cast<__int128>(1) << 53) + 1, 3, -3002399751580330.5},
      {(static_cast<__int128>(1) << 62) + 1, 3, 1.5372286728091292e+18},
  };
  for (const Case& c : cases) {
    // The sum is cast to double for the failure message because standard streams have no output
    // operator for __int128.
    EXPECT_EQ(red::exact_quotient<true>(exact_sum_of(c.sum), c.n), c.mean)
        << static_cast<double>(c.sum) << " / " << c.n;
    // A non-negative sum has the same two words under either reading, so the signed and unsigned
    // quotients must agree.
    if (c.sum >= 0) EXPECT_EQ(red::exact_quotient<false>(exact_sum_of(c.sum), c.n), c.mean);
    // The mean of narrow integers whose sum fits 63 bits divides that sum
    // itself: the same bits.
    if (c.sum >= INT64_MIN && c.sum <= INT64_MAX) {
      // The surrounding range check makes the narrowing to int64 lossless, so the expected mean of
      // the 128-bit path applies unchanged.
      EXPECT_EQ(red::BoundedMeanKind<std::int32_t>{}.finish(static_cast<std::int64_t>(c.sum), c.n),
                c.mean);
      if (c.sum >= 0) {
        EXPECT_EQ(
            red::BoundedMeanKind<std::uint16_t>{}.finish(static_cast<std::uint64_t>(c.sum), c.n),
            c.mean);
      }
    }
  }
  // Unsigned sums reach past 2^127: 2^64 elements of u64 at most.
  EXPECT_EQ(red::exact_quotient<false>({UINT64_MAX, UINT64_MAX}, 3), 1.1342745564031281e+38);
  // 2^128 - 1 is (2^64 - 1) * (2^64 + 1), so this quotient is exactly 2^64 + 1 and rounds to 2^64.
  EXPECT_EQ(red::exact_quotient<false>({UINT64_MAX, UINT64_MAX}, UINT64_MAX),
            1.8446744073709552e+19);
}

// Random 64-bit values over chunkings that split the axis: the mean is the
// exact sum's quotient by the count, rounded once.
TEST(ReductionMean, IntegerMeansAreExactUnderAnyChunking) {
  // The fixed seed makes every run use the same values, so a failure can be reproduced.
  std::mt19937_64 rng(42);
  const std::vector<std::uint64_t> shape{4, 37};
  std::vector<std::int64_t> signed_values(148);
  std::vector<std::uint64_t> unsigned_values(148);
  for (std::size_t i = 0; i < 148; ++i) {
    // Setting the top bit keeps every unsigned value at 2^63 or more, so any two of them already
    // exceed 64 bits. An accumulator without a carry into a second word would fail in every row.
    unsigned_values[i] = rng() | (std::uint64_t{1} << 63);
    signed_values[i] = static_cast<std::int64_t>(rng());
  }
  const auto check = [&](const auto& values) {
    for (std::uint64_t read_size : {std::uint64_t{8}, std::uint64_t{40}, std::uint64_t{1} << 20}) {
      // Chunks 5 wide cut the 37 columns into seven full pieces and one of 2, so each row's sum
      // has to be put together from several partial sums.
      const ArrayStorageAny input = chunked(plain_from(values, shape), {3, 5}, read_size).first;
      const auto means = read_values<double>(
          reduce(nuv::ops::dispatch_table<"mean", 1, red::AxesArgs>(), input, axes({1})));
      ASSERT_EQ(means.size(), 4u);
      for (std::size_t row = 0; row < 4; ++row) {
        // 37 values below 2^64 add up to less than 2^70, so this reference sum cannot overflow.
        __int128 exact = 0;
        for (std::size_t k = 0; k < 37; ++k)
          exact += values[row * 37 + k];
        constexpr bool kSigned =
            std::is_signed_v<typename std::decay_t<decltype(values)>::value_type>;
        // The expected value uses the same quotient function, which the two preceding tests check
        // against independent results. What this test adds is that the accumulated sum is exact.
        // kSigned matters because the same words mean different numbers for signed and unsigned
        // input.
        EXPECT_EQ(means[row], red::exact_quotient<kSigned>(exact_sum_of(exact), 37)) << row;
      }
    }
  };
  check(signed_values);
  check(unsigned_values);
}

TEST(ReductionMean, Rules) {
  const auto& mean = nuv::ops::dispatch_table<"mean", 1, red::AxesArgs>();
  // Integer sums are exact, so nothing wraps before the division.
  EXPECT_EQ((reduce_all<double>(
                mean, std::vector<std::int64_t>{std::int64_t{1} << 62, std::int64_t{1} << 62})),
            4.611686018427388e18);
  // The sum is 2^64, which a 64-bit accumulator would wrap to 0. The mean has to be 2^63.
  EXPECT_EQ((reduce_all<double>(
                mean, std::vector<std::uint64_t>{std::uint64_t{1} << 63, std::uint64_t{1} << 63})),
            9.223372036854776e18);
  constexpr auto kMin64 = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ((reduce_all<double>(mean, std::vector<std::int64_t>{kMin64, kMin64})),
            -9.223372036854776e18);
  EXPECT_EQ((reduce_all<double>(mean, std::vector<std::int64_t>{kMin64, 1, -1})),
            -3074457345618258602.6666666666666667);
  EXPECT_EQ((reduce_all<double>(mean, std::vector<std::uint8_t>{1, 0, 1, 1}, kBool)), 0.75);
  EXPECT_EQ((reduce_all<double>(mean, std::vector<std::int64_t>{(std::int64_t{1} << 53) + 1})),
            9007199254740992.0);
  EXPECT_EQ(bits_of(reduce_all<double>(mean, std::vector<double>{-0.0})), 0u);
  // Floating-point sums have no such extra range: 1e308 + 1e308 overflows to infinity before the
  // division by 2, and the mean stays infinite.
  EXPECT_EQ((reduce_all<double>(mean, std::vector<double>{1e308, 1e308})), kInf);
  EXPECT_EQ((reduce_all<double>(mean, std::vector<double>{0.1, 0.2, 0.3})), 0.20000000000000004);
  // 65504 is the largest finite half. Their sum, 131008, fits in the double accumulator, so the
  // mean comes back exactly.
  EXPECT_EQ((reduce_all<double>(mean, std::vector<Half>{f32_to_f16(65504.f), f32_to_f16(65504.f)})),
            65504.0);
  using C = Complex<double>;
  EXPECT_EQ((reduce_all<C>(mean, std::vector<Complex<float>>{{1, 2}, {3, 4}})), (C{2.0, 3.0}));
  // The real and imaginary parts are averaged separately, so a NaN in one part leaves the other at
  // (1 + 3) / 2 = 2.
  const C half_nan = reduce_all<C>(mean, std::vector<C>{{1, kNaN}, {3, 4}});
  EXPECT_EQ(half_nan.re, 2.0);
  EXPECT_TRUE(std::isnan(half_nan.im));
}

TEST(ReductionVariance, RulesAndDdof) {
  // The mean is 5 and the squared deviations add up to 32, so ddof 0 gives 32 / 8 = 4 and ddof 1
  // gives 32 / 7.
  const std::vector<double> eight{2, 4, 4, 4, 5, 5, 7, 9};
  EXPECT_EQ(var_of(eight, 0), 4.0);
  EXPECT_EQ(var_of(eight, 0, true), 2.0);
  EXPECT_EQ(var_of(eight, 1), 4.571428571428571);
  EXPECT_EQ(var_of(std::vector<double>{5.0}, 0), 0.0);
  EXPECT_EQ(var_of(std::vector<double>{5.0}, 0.5), 0.0);
  EXPECT_EQ(bits_of(var_of(std::vector<double>{5.0}, 1)), 0x7FF8000000000000u);
  // ddof may be negative or fractional: the squared deviations add up to 2 and the divisor is 2 -
  // (-1) = 3.
  EXPECT_EQ(var_of(std::vector<double>{1.0, 3.0}, -1), 0.6666666666666666);
  const std::vector<double> three{1, 2, 3};
  EXPECT_EQ(bits_of(var_of(three, 3)), 0x7FF8000000000000u);
  EXPECT_EQ(bits_of(var_of(three, kInf)), 0x7FF8000000000000u);
  EXPECT_EQ(var_of(three, -kInf), 0.0);
  EXPECT_TRUE(std::isnan(var_of(three, kNaN)));
  // The spread is tiny next to the offset. Subtracting the squared mean from a mean of squares
  // near 1e18 would lose it, while deviations of -1, 0 and 1 give 2 / 3.
  EXPECT_EQ(var_of(std::vector<double>{1e9 + 1, 1e9 + 2, 1e9 + 3}, 0), 0.6666666666666666);
  EXPECT_TRUE(std::isnan(var_of(std::vector<double>{1, kInf, 2}, 0)));
  EXPECT_TRUE(std::isnan(var_of(std::vector<double>{1, kNaN}, 0)));
  EXPECT_EQ(var_of(std::vector<std::uint8_t>{1, 0}, 0), 0.25);  // as u8; bool below
  EXPECT_EQ(
      (reduce_1d<double>(nuv::ops::dispatch_table<"var", 1, red::VarianceArgs>(),
                         std::vector<std::uint8_t>{1, 0}, red::VarianceArgs{{0}, 0.0}, kBool)[0]),
      0.25);
  // Complex variance adds the squared magnitudes of the deviations and is real. The mean is 0 and
  // each element contributes 1 + 1, so the result is 4 / 2 = 2.
  const std::vector<Complex<double>> c{{1, 1}, {-1, -1}};
  EXPECT_EQ(var_of(c, 0), 2.0);
  EXPECT_EQ(var_of(c, 0, true), 1.4142135623730951);
}

TEST(ReductionMinMax, IntegerBoolAndFloatRules) {
  const auto& min = nuv::ops::dispatch_table<"min", 1, red::AxesArgs>();
  const auto& max = nuv::ops::dispatch_table<"max", 1, red::AxesArgs>();
  EXPECT_EQ((reduce_all<std::int8_t>(min, std::vector<std::int8_t>{-128, 127})), -128);
  // The maximum must be compared and returned as an integer: 2^64 - 1 has no exact double.
  EXPECT_EQ((reduce_all<std::uint64_t>(max, std::vector<std::uint64_t>{0, 18446744073709551615u})),
            18446744073709551615u);
  EXPECT_EQ((reduce_all<std::int64_t>(max, std::vector<std::int64_t>{-1, -5})), -1);
  EXPECT_EQ((reduce_all<bool>(min, std::vector<std::uint8_t>{1, 0, 1}, kBool)), false);
  EXPECT_EQ((reduce_all<bool>(max, std::vector<std::uint8_t>{0, 0}, kBool)), false);
  // A bool byte is true whenever it is not 0.
  EXPECT_EQ((reduce_all<bool>(max, std::vector<std::uint8_t>{2, 0}, kBool)), true);
  EXPECT_EQ((reduce_all<bool>(min, std::vector<std::uint8_t>{0x80, 2}, kBool)), true);

  EXPECT_EQ(bits_of(reduce_all<double>(min, std::vector<double>{1.0, kNaN, 2.0})),
            0x7FF8000000000000u);
  // A NaN with its sign bit and some payload bits set. When another element is folded with it, in
  // either order, the result is the plain quiet NaN 0x7FC00000 and the payload is gone.
  const float signed_nan = bits_as<float>(0xFFC00123u);
  EXPECT_EQ(bits_of(reduce_all<float>(max, std::vector<float>{1.0f, signed_nan})), 0x7FC00000u);
  EXPECT_EQ(bits_of(reduce_all<float>(max, std::vector<float>{signed_nan, 1.0f})), 0x7FC00000u);
  // One element is passed through bit for bit.
  EXPECT_EQ(bits_of(reduce_all<float>(min, std::vector<float>{signed_nan})), 0xFFC00123u);
  // For float and double, -0.0 ranks below +0.0 in both orders, although the two compare equal. A
  // plain less-than would return whichever came first.
  for (const auto& pair : {std::vector<double>{0.0, -0.0}, std::vector<double>{-0.0, 0.0}}) {
    EXPECT_TRUE(std::signbit(reduce_all<double>(min, pair)));
    EXPECT_FALSE(std::signbit(reduce_all<double>(max, pair)));
  }
}

TEST(ReductionMinMax, HalfRulesOnBitPatterns) {
  const auto& min = nuv::ops::dispatch_table<"min", 1, red::AxesArgs>();
  const auto& max = nuv::ops::dispatch_table<"max", 1, red::AxesArgs>();
  // Builds halves straight from their bits, so that signed zeros and particular NaN patterns reach
  // the reduction without passing through a float conversion.
  const auto h = [](std::initializer_list<std::uint16_t> bits) {
    std::vector<Half> out;
    for (auto b : bits)
      out.push_back(Half{b});
    return out;
  };
  // Unlike double above, halves treat the two zeros as equal and keep the first one seen, so the
  // result follows the input order in these four lines.
  EXPECT_EQ((reduce_all<Half>(min, h({0x0000, 0x8000}))).bits, 0x0000);
  EXPECT_EQ((reduce_all<Half>(min, h({0x8000, 0x0000}))).bits, 0x8000);
  EXPECT_EQ((reduce_all<Half>(max, h({0x0000, 0x8000}))).bits, 0x0000);
  EXPECT_EQ((reduce_all<Half>(max, h({0x8000, 0x0000}))).bits, 0x8000);
  EXPECT_EQ((reduce_all<Half>(min, h({0x7C00, 0xFC00}))).bits, 0xFC00);
  // 0x7C01 is a NaN, and combined with a number it becomes the quiet NaN 0x7E00. The last line of
  // this test shows that the same pattern survives untouched when it is the sole element.
  EXPECT_EQ((reduce_all<Half>(max, h({0x3C00, 0x7C01}))).bits, 0x7E00);
  // The values are -1, 1, -2 and 2. Compared as raw unsigned bits, 0xC000 would be the largest, so
  // this fails if the sign is ignored.
  EXPECT_EQ((reduce_all<Half>(min, h({0xBC00, 0x3C00, 0xC000, 0x4000}))).bits, 0xC000);
  EXPECT_EQ((reduce_all<Half>(max, h({0xBC00, 0x3C00, 0xC000, 0x4000}))).bits, 0x4000);
  EXPECT_EQ((reduce_all<Half>(min, h({0x7C01}))).bits, 0x7C01);
}

TEST(ReductionArg, FirstBestAndNaNRules) {
  EXPECT_EQ(arg_of(std::vector<float>{3, 1, 2}, false), 1u);
  EXPECT_EQ(arg_of(std::vector<float>{5, 5, 4}, true), 0u);
  // Index 2 is the first of the two equal minima. A later equal element must not replace the one
  // already found.
  EXPECT_EQ(arg_of(std::vector<double>{1, 1, 0.5, 0.5}, false), 2u);
  EXPECT_EQ(arg_of(std::vector<double>{kNaN, 1, 0}, false), 0u);
  EXPECT_EQ(arg_of(std::vector<double>{kNaN, 1, 0}, true), 0u);
  // The first NaN wins, as NumPy has it: a NaN is what max and min give.
  EXPECT_EQ(arg_of(std::vector<double>{1, kNaN, 0.5}, false), 1u);
  EXPECT_EQ(arg_of(std::vector<double>{1, kNaN, 0.5}, true), 1u);
  EXPECT_EQ(arg_of(std::vector<double>{kNaN, kNaN}, true), 0u);
  // The NaN at index 2 beats both the later 7 and the later NaN. The next line shows that its sign
  // does not matter and that -5 cannot displace it.
  EXPECT_EQ(arg_of(std::vector<float>{1, 0.5f, std::nanf(""), 7, std::nanf("")}, true), 2u);
  EXPECT_EQ(arg_of(std::vector<float>{1, -std::nanf(""), -5, std::nanf("")}, false), 1u);
  // Zeros of either sign tie here, so index 0 wins. This differs from the minimum of the same
  // pair, which is the -0.0 at index 1.
  EXPECT_EQ(arg_of(std::vector<double>{0.0, -0.0}, false), 0u);
  EXPECT_EQ(arg_of(std::vector<double>{-0.0, 0.0}, true), 0u);
  const std::vector<Half> h{Half{0x3C00}, Half{0x7C01}, Half{0xBC00}, Half{0x4000}};
  EXPECT_EQ(arg_of(h, false), 1u);
  EXPECT_EQ(arg_of(h, true), 1u);
  EXPECT_EQ(arg_of(std::vector<Half>{Half{0x4000}, Half{0xFE00}, Half{0x7C01}}, false), 1u);
  EXPECT_EQ(arg_of(std::vector<Half>{Half{0xFC00}, Half{0x7C00}}, true), 1u);
  // For bools argmin finds the first false and argmax the first true. If all elements are equal,
  // the answer is index 0.
  EXPECT_EQ(arg_of(std::vector<std::uint8_t>{1, 0, 0}, false, kBool), 1u);
  EXPECT_EQ(arg_of(std::vector<std::uint8_t>{0, 1, 1}, true, kBool), 1u);
  EXPECT_EQ(arg_of(std::vector<std::uint8_t>{1, 1}, true, kBool), 0u);
  EXPECT_EQ(arg_of(std::vector<std::int8_t>{-128, 127, -128}, false), 0u);
  EXPECT_EQ(arg_of(std::vector<std::uint64_t>{0, 18446744073709551615u}, true), 1u);
}

TEST(ReductionArg, TwoDimensionalAxes) {
  // The rows are {3, 1, 2} and {5, 5, 4}. Along axis 1 the minima sit at 1 and 2. Along axis 0 the
  // first row is smaller in each column, giving three zeros.
  const std::uint64_t shape[] = {2, 3};
  const auto input = plain_from(std::vector<float>{3, 1, 2, 5, 5, 4}, shape);
  EXPECT_EQ(read_values<std::uint64_t>(reduce(nuv::ops::dispatch_table<"argmin", 1, red::AxisArg>(),
                                              input, red::AxisArg{1})),
            (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(read_values<std::uint64_t>(reduce(nuv::ops::dispatch_table<"argmin", 1, red::AxisArg>(),
                                              input, red::AxisArg{0})),
            (std::vector<std::uint64_t>{0, 0, 0}));
}

TEST(ReductionAllAny, EveryTypeThroughTheTruthCast) {
  using C = Complex<double>;
  // A complex number is true if either part is non-zero, so {0, -1} counts although its real part
  // is 0.
  EXPECT_TRUE((reduce_all<bool>(nuv::ops::dispatch_table<"any", 1, red::AxesArgs>(),
                                std::vector<C>{{0, 0}, {0, -1}})));
  EXPECT_FALSE((reduce_all<bool>(nuv::ops::dispatch_table<"all", 1, red::AxesArgs>(),
                                 std::vector<C>{{0, 0}, {0, -1}})));
  // NaN is not equal to zero and therefore counts as true, while -0.0 equals zero and counts as
  // false in the check that follows.
  EXPECT_TRUE((reduce_all<bool>(nuv::ops::dispatch_table<"all", 1, red::AxesArgs>(),
                                std::vector<double>{kNaN, -0.5})));
  EXPECT_FALSE((reduce_all<bool>(nuv::ops::dispatch_table<"any", 1, red::AxesArgs>(),
                                 std::vector<double>{0.0, -0.0})));
  // 256 has a zero low byte, so a truth test that narrowed the value to a byte first would wrongly
  // see false.
  EXPECT_TRUE((reduce_all<bool>(nuv::ops::dispatch_table<"any", 1, red::AxesArgs>(),
                                std::vector<std::int32_t>{0, 256})));
}

}  // namespace
