// Cast nodes: the cast table, every buildable pair against an exact reference
// over edge values, the named conversions, and the read path's checks.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error_fixtures.hpp"
#include "nuv/ops/cast.hpp"
#include "nuv/storage/scalar.hpp"
#include "storage_fixtures.hpp"

using namespace nuv;
using namespace nuv::test;
using nuv::ops::cast::cast_to;
using nuv::ops::cast::castable;
using nuv::ops::cast::is_complex_v;
using nuv::storage::ReadContext;

namespace {

// Copies the vector's object representation, so NaN payloads and the sign of zero reach the array
// unchanged.
template <class T>
std::vector<std::byte> bytes_of(const std::vector<T>& values) {
  std::vector<std::byte> out(values.size() * sizeof(T));
  // An empty vector may hand out a null data pointer, which memcpy must not be given even for zero
  // bytes; hence the guard.
  if (!out.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// Copies the bytes out instead of casting the pointer, so T's alignment and aliasing rules don't
// matter. There is no bounds check: the caller has to keep (i + 1) * sizeof(T) within the buffer.
template <class T>
T item_at(const std::vector<std::byte>& bytes, std::size_t i) {
  T value;
  std::memcpy(&value, bytes.data() + i * sizeof(T), sizeof(T));
  return value;
}

// A 1-d plain view over the items' bytes (bool items are given as bytes).
template <class S, class V>
ArrayStorageAny source_of(const std::vector<V>& values) {
  // V may differ from S as long as the sizes agree. That lets uint8_t items stand for bool, while
  // a mismatch, which would make the shape disagree with the byte count, fails to compile.
  static_assert(sizeof(V) == sizeof(S));
  const std::uint64_t shape[] = {values.size()};
  return plain_from(bytes_of(values), shape, Ty<S>::dtype());
}

// For casts the test knows to be legal: a refusal here is a broken test rather than a result to
// check. Tests about refusal call cast_to directly and look at the returned value.
ArrayStorageAny must_cast(ArrayStorageAny source, DtypeScalarKind target) {
  auto result = cast_to(std::move(source), Dtype::scalar(target));
  if (!result) contract_violation("cast refused");
  return *std::move(result);
}

// ---- The exact reference: the source value held exactly, then converted once.

constexpr bool kExactLongDouble = std::numeric_limits<long double>::digits >= 64;

// v has a meaning only while nan is false, and infinities are kept in v itself. The sign of a NaN
// is recorded separately because the Half target has to reproduce it.
struct Exact {
  bool nan = false;
  bool negative_nan = false;
  long double v = 0;  // exact for every integer, f16, f32 and f64 value
};

// Decodes finite halves only: an exponent field of 31 would come out as an ordinary number, so
// exact() filters infinities and NaNs first. Subnormals (e == 0) count in steps of 2^-24.
// Otherwise the implicit bit adds 1024: 0x3555 has e = 13 and m = 341, giving 1365 * 2^-12, about
// 0.3333. Negating the magnitude keeps -0.0 distinct from 0.0.
double half_value(std::uint16_t h) {
  const int e = (h >> 10) & 0x1F;
  const int m = h & 0x3FF;
  const double magnitude = e == 0 ? std::ldexp(m, -24) : std::ldexp(1024 + m, e - 25);
  return (h & 0x8000) ? -magnitude : magnitude;
}

// Widens a real source value without rounding, given the 64-bit mantissa that the pair test checks
// for. Complex values have no branch here; callers pass their parts one at a time.
template <class S>
Exact exact(S x) {
  if constexpr (std::same_as<S, Half>) {
    // All exponent bits set means infinity or NaN, and a non-zero mantissa tells the NaN apart.
    if ((x.bits & 0x7C00) == 0x7C00) {
      if (x.bits & 0x3FF) return {true, (x.bits & 0x8000) != 0, 0};
      return {false, false, (x.bits & 0x8000) ? -HUGE_VALL : HUGE_VALL};
    }
    return {false, false, half_value(x.bits)};
  } else if constexpr (std::floating_point<S>) {
    if (std::isnan(x)) return {true, std::signbit(x), 0};
    return {false, false, static_cast<long double>(x)};
  } else {
    return {false, false, static_cast<long double>(x)};
  }
}

// Reduces v modulo 2^w by arithmetic, as a check independent of the casts under test. The 128-bit
// type is needed because the modulus for 64-bit targets is 2^64. Into int8, -129 becomes -129 +
// 256 = 127, and 200 becomes 200 - 256 = -56.
template <class I>
I wrap_integer(__int128 v) {
  constexpr int w = 8 * sizeof(I);
  const __int128 modulus = static_cast<__int128>(1) << w;
  __int128 m = v % modulus;
  // The remainder takes the sign of the dividend, so negative inputs have to be lifted into
  // 0..modulus-1 before the signed fold below.
  if (m < 0) m += modulus;
  if (std::is_signed_v<I> && m >= modulus / 2) m -= modulus;
  return static_cast<I>(m);
}

// Converts one real value to one real target. Floats round or overflow to infinity, while integers
// truncate toward zero and saturate. Integer sources headed for integer targets don't come here,
// since they wrap instead; reference() separates the two.
template <class T>
T reference_real(Exact x) {
  if constexpr (std::same_as<T, Half>) {
    if (x.nan) return Half{static_cast<std::uint16_t>(x.negative_nan ? 0xFE00 : 0x7E00)};
    // The route to Half goes through f32 by rule, so a wider value can round twice. For 1 + 2^-11
    // + 2^-40 the f32 step drops the last term, leaving a tie that goes to even, 1.0; a direct
    // conversion would round up to the next half.
    return f32_to_f16(static_cast<float>(x.v));
  } else if constexpr (std::floating_point<T>) {
    return x.nan ? std::numeric_limits<T>::quiet_NaN() : static_cast<T>(x.v);
  } else {
    if (x.nan) return 0;
    // Truncation comes before the range tests, and both tests come before the final cast, because
    // converting an out-of-range floating value to an integer is undefined. For uint8, -0.9
    // truncates to -0 and returns the minimum, 0; 255.9 truncates to 255.
    const long double t = std::trunc(x.v);
    if (t <= static_cast<long double>(std::numeric_limits<T>::min())) {
      return std::numeric_limits<T>::min();
    }
    if (t >= static_cast<long double>(std::numeric_limits<T>::max())) {
      return std::numeric_limits<T>::max();
    }
    return static_cast<T>(t);
  }
}

// Picks the conversion rule for a pair. The branch order matters: bool is itself an integral type,
// so it has to be caught first. Otherwise 256 to bool would wrap to 0 and give false, where the
// rule is that any non-zero value is true.
template <class T, class S>
T reference(S x) {
  if constexpr (std::same_as<T, bool>) {
    if constexpr (is_complex_v<S>) {
      const Exact re = exact(x.re), im = exact(x.im);
      // One non-zero or NaN part is enough for true, and -0.0 compares equal to zero, so a complex
      // value with two signed zeros is false.
      return re.nan || im.nan || re.v != 0 || im.v != 0;
    } else {
      const Exact e = exact(x);
      return e.nan || e.v != 0;
    }
  } else if constexpr (is_complex_v<T>) {
    using C = decltype(T::re);
    if constexpr (is_complex_v<S>) {
      return T{reference_real<C>(exact(x.re)), reference_real<C>(exact(x.im))};
    } else {
      // A real source leaves a positive zero in the imaginary part, whatever the sign of the
      // source.
      return T{reference_real<C>(exact(x)), C(0)};
    }
  } else if constexpr (std::integral<S> && std::integral<T>) {
    return wrap_integer<T>(static_cast<__int128>(x));
  } else {
    return reference_real<T>(exact(x));
  }
}

// Equal bits, except that any two NaNs of the same sign match (payloads are
// checked by the named cases).
template <class T>
bool same_value(T a, T b) {
  if constexpr (std::same_as<T, Half>) {
    // Clearing the sign bit leaves 0x7C00 for infinity, and anything above that is a NaN.
    const bool nan_a = (a.bits & 0x7FFF) > 0x7C00, nan_b = (b.bits & 0x7FFF) > 0x7C00;
    if (nan_a || nan_b) return nan_a && nan_b && (a.bits & 0x8000) == (b.bits & 0x8000);
    return a.bits == b.bits;
  } else if constexpr (std::floating_point<T>) {
    // For float and double the NaN sign is not compared, because reference_real returns the one
    // quiet NaN for these targets whatever the sign of the source. The Half branch above does
    // compare it.
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    // Comparing bytes instead of using == is what makes 0.0 and -0.0 count as different results.
    return std::memcmp(&a, &b, sizeof(T)) == 0;
  } else if constexpr (is_complex_v<T>) {
    return same_value(a.re, b.re) && same_value(a.im, b.im);
  } else {
    return a == b;
  }
}

// Text for failure messages. Half is printed as raw bits, which keeps signed zeros and NaN
// payloads distinguishable.
template <class T>
std::string show(T x) {
  if constexpr (std::same_as<T, Half>) {
    return fmt::format("f16 0x{:04X}", x.bits);
  } else if constexpr (is_complex_v<T>) {
    return fmt::format("({}, {})", x.re, x.im);
  } else if constexpr (std::same_as<T, bool>) {
    return x ? "true" : "false";
  } else {
    return fmt::format("{}", x);
  }
}

// ---- Edge values of every source type.

// How items of S are held in test vectors (std::vector<bool> has no bytes).
template <class S>
using Item = std::conditional_t<std::same_as<S, bool>, std::uint8_t, S>;

// Turns a stored item back into the source value. For bool it applies the non-zero test to the
// stored byte instead of reinterpreting it.
template <class S>
S value_of(Item<S> item) {
  if constexpr (std::same_as<S, bool>) {
    return item != 0;
  } else {
    return item;
  }
}

// Source values chosen around the places where conversions change behaviour: type limits, rounding
// ties, signed zeros, subnormals, infinities and NaNs. The result uses Item<S>, so bool comes back
// as bytes.
template <class S>
std::vector<Item<S>> edge_values() {
  if constexpr (std::same_as<S, bool>) {
    return {0, 1};
  } else if constexpr (std::same_as<S, Half>) {
    std::vector<S> all;
    // Half is small enough to test all 65536 bit patterns. The counter is 32 bits wide because a
    // 16-bit one would wrap at 0xFFFF and the loop would not end.
    for (std::uint32_t h = 0; h <= 0xFFFF; ++h)
      all.push_back(Half{static_cast<std::uint16_t>(h)});
    return all;
  } else if constexpr (is_complex_v<S>) {
    using C = decltype(S::re);
    const C nan = std::numeric_limits<C>::quiet_NaN();
    const C inf = std::numeric_limits<C>::infinity();
    // The double extremes lie outside float's range, so narrowing them to Complex<float> gives an
    // infinity and a zero. The float extremes stay representable: 3e38 is just under the maximum
    // and 1e-40 is subnormal.
    const C big = static_cast<C>(std::is_same_v<C, double> ? 1e300 : 3e38);
    const C tiny = static_cast<C>(std::is_same_v<C, double> ? 1e-300 : 1e-40);
    return {{0, 0},
            {-0.0, 0},
            {0, -0.0},
            {nan, 0},
            {0, nan},
            {big, -big},
            {tiny, nan},
            {big, -tiny},
            {1.5, -2.5},
            {inf, 0},
            {0, std::numeric_limits<C>::denorm_min()}};
  } else if constexpr (std::floating_point<S>) {
    // The list is written in double and then converted to S, so float gets the rounded neighbours:
    // 2147483647.9 becomes 2^31, and 1e300 becomes infinity. Some entries are the last
    // representable value under a limit: 2147483520 = 2^31 - 128 and 2^32 - 256 for float, 2^64 -
    // 2048 for double.
    const double p31 = 0x1p31, p32 = 0x1p32, p63 = 0x1p63, p64 = 0x1p64;
    const double values[] = {NAN,
                             -NAN,
                             INFINITY,
                             -INFINITY,
                             0.0,
                             -0.0,
                             0.5,
                             -0.5,
                             0.9,
                             -0.9,
                             1.5,
                             -1.5,
                             2.99,
                             -2.99,
                             127.5,
                             128.0,
                             -128.9,
                             -129.0,
                             255.9,
                             256.0,
                             254.99,
                             65504.0,
                             65519.0,
                             65520.0,
                             -65520.0,
                             2147483520.0,
                             2147483647.9,
                             p31,
                             -p31,
                             -2147483648.9,
                             p32 - 256,
                             p32 - 1,
                             4294967295.5,
                             p32,
                             p63,
                             -p63,
                             p64 - 2048,
                             p64,
                             -p64,
                             1e10,
                             -1e10,
                             1e300,
                             -1e300,
                             1e-50,
                             0.1,
                             0x1p-25,
                             0x1p-24,
                             0x1.8p-25,
                             1.0 + 0x1p-11 + 0x1p-40,
                             65519.999,
                             std::numeric_limits<double>::denorm_min(),
                             std::numeric_limits<float>::denorm_min(),
                             std::numeric_limits<float>::max(),
                             std::numeric_limits<double>::max()};
    std::vector<S> out;
    for (double v : values)
      out.push_back(static_cast<S>(v));
    return out;
  } else {
    // One 128-bit list serves all integer widths, signed and unsigned, since it can hold both
    // -2^63 and 2^64 - 1. wrap_integer folds each entry into S, so narrow types see repeated
    // values, which does no harm.
    const __int128 p = 1;
    const __int128 values[] = {0,
                               1,
                               -1,
                               2,
                               44,
                               100,
                               -100,
                               127,
                               128,
                               200,
                               255,
                               256,
                               300,
                               -128,
                               -129,
                               32767,
                               32768,
                               65535,
                               65536,
                               65519,
                               65520,
                               -65520,
                               100000,
                               (p << 24) + 1,
                               2049,
                               (p << 31) - 1,
                               p << 31,
                               (p << 32) - 1,
                               p << 32,
                               (p << 32) + 1,
                               (p << 53) + 1,
                               (p << 60) + (p << 36) + 1,
                               (p << 63) - 1,
                               -(p << 63),
                               (p << 64) - 1,
                               0x5555555555555555};
    std::vector<S> out;
    for (__int128 v : values)
      out.push_back(wrap_integer<S>(v));
    return out;
  }
}

// Bridges from a runtime kind to a compile-time type: the callback receives a Ty<T> tag and is
// instantiated per kind. Nesting two such calls lets the pair test run over the full source and
// target table.
template <class T>
void visit_type(DtypeScalarKind kind, T&& f) {
  visit_scalar_kind(kind, std::forward<T>(f));
}

}  // namespace

TEST(CastTable, RealKindsReachEveryKindComplexOnlyComplexAndBool) {
  int buildable = 0;
  for (int s = 0; s < kScalarKindCount; ++s) {
    for (int t = 0; t < kScalarKindCount; ++t) {
      const auto source = static_cast<DtypeScalarKind>(s);
      const auto target = static_cast<DtypeScalarKind>(t);
      // A complex source can't drop its imaginary part, so real targets other than bool are
      // refused. Bool is allowed because it looks at both parts.
      const bool complex_source =
          source == DtypeScalarKind::ComplexF32 || source == DtypeScalarKind::ComplexF64;
      const bool expected = !complex_source || target == DtypeScalarKind::ComplexF32 ||
                            target == DtypeScalarKind::ComplexF64 ||
                            target == DtypeScalarKind::Bool;
      EXPECT_EQ(castable(source, target), expected) << s << " -> " << t;
      // Pairs of equal kinds are castable but return the source itself, so they are left out of
      // the count of real conversions.
      buildable += expected && s != t;
    }
  }
  // Twelve real kinds each reach the 13 other kinds, which is 156; the two complex kinds each
  // reach the other complex kind and bool, which adds 4. A new scalar kind changes this total.
  EXPECT_EQ(buildable, 160);
}

// Every pair: the same dtype gives the same node, refused pairs give nothing,
// and every other pair converts each edge value as the exact reference says,
// whole (chunks and remainder) and element by element.
TEST(CastPairs, EveryPairMatchesTheExactReference) {
  // The reference holds 64-bit integers in a long double. With fewer mantissa bits it would round
  // once on the way in and could disagree with a correct cast.
  if (!kExactLongDouble) GTEST_SKIP() << "needs a 64-bit long double mantissa";
  ReadContext ctx;
  for (int s = 0; s < kScalarKindCount; ++s) {
    visit_type(static_cast<DtypeScalarKind>(s), [&]<class S>(Ty<S>) {
      std::vector<Item<S>> values;
      // Repeated at shifting offsets so that each value lands in chunks and in
      // the remainder.
      const std::vector<Item<S>> edges = edge_values<S>();
      // Lists above 1000 entries, which means the Half patterns, go in once; the others go in five
      // times, starting one item later each time. The remainder keeps the start inside short
      // lists: bool has two items, so repetitions 0 to 4 start at 0, 1, 0, 1, 0.
      for (std::size_t rep = 0; rep < (edges.size() > 1000 ? 1 : 5); ++rep) {
        values.insert(values.end(), edges.begin() + static_cast<long>(rep % edges.size()),
                      edges.end());
      }
      const ArrayStorageAny source = source_of<S>(values);

      for (int t = 0; t < kScalarKindCount; ++t) {
        visit_type(static_cast<DtypeScalarKind>(t), [&]<class T>(Ty<T>) {
          SCOPED_TRACE(fmt::format("{} -> {}", Ty<S>::dtype().text(), Ty<T>::dtype().text()));
          // The source is passed as a copy because the same array feeds every target. Comparing
          // node() afterwards shows whether a new node was put on top or the source came back.
          auto cast = cast_to(source, Ty<T>::dtype());
          if constexpr (std::same_as<S, T>) {
            ASSERT_TRUE(cast.has_value());
            EXPECT_EQ(cast->node(), source.node());
          } else if constexpr (!ops::cast::castable_v<S, T>) {
            EXPECT_FALSE(cast.has_value());
          } else {
            ASSERT_TRUE(cast.has_value());
            EXPECT_NE(cast->node(), source.node());
            EXPECT_EQ(cast->dtype(), Ty<T>::dtype());
            const std::vector<std::byte> whole = read_all(*cast, ctx);
            ASSERT_EQ(whole.size(), values.size() * sizeof(T));
            for (std::size_t i = 0; i < values.size(); ++i) {
              const T got = item_at<T>(whole, i);
              const T want = reference<T>(value_of<S>(values[i]));
              if (!same_value(got, want)) {
                ADD_FAILURE() << show(value_of<S>(values[i])) << " gave " << show(got)
                              << ", expected " << show(want);
                // Leaves only the callback for this pair, so a broken pair reports its first wrong
                // value and the remaining pairs still run. The ASSERT macros in here return from
                // the same callback.
                return;
              }
            }
            // A single element converts as it does inside a chunk.
            for (std::size_t i = 0; i < std::min<std::size_t>(values.size(), 300); ++i) {
              const IndexRange one[] = {{i, i + 1}};
              const std::vector<std::byte> single = read_region(*cast, one, ctx);
              // Stricter than same_value: both results come from the cast itself, so even NaN
              // payloads have to agree between the chunk and single-item paths.
              ASSERT_EQ(std::memcmp(single.data(), whole.data() + i * sizeof(T), sizeof(T)), 0)
                  << i;
            }
          }
        });
      }
    });
  }
}

namespace {

// One value through a whole cast node (the value in a 1-element and in a
// 200-element array, so it goes through both the single and the chunk path).
template <class S, class T>
void expect_cast(S in, T expected, const char* what) {
  // Unlike the pair test, the expected value is spelled out by the caller and doesn't come from
  // the reference, so these cases also pin down NaN payloads and don't depend on long double.
  ReadContext ctx;
  for (std::size_t n : {std::size_t{1}, std::size_t{200}}) {
    Item<S> raw;
    // The item is copied as bytes, which carries a signalling NaN over with its payload unchanged
    // and turns a bool into its storage byte.
    std::memcpy(&raw, &in, sizeof(S));
    const std::vector<Item<S>> values(n, raw);
    const auto cast = must_cast(source_of<S>(values), Ty<T>::dtype().scalar_kind());
    const std::vector<std::byte> out = read_all(cast, ctx);
    for (std::size_t i = 0; i < n; ++i) {
      const T got = item_at<T>(out, i);
      // Bit equality, NaN payloads included.
      if (std::memcmp(&got, &expected, sizeof(T)) != 0) {
        ADD_FAILURE() << what << ": got " << show(got) << ", expected " << show(expected)
                      << " (n=" << n << ")";
        return;
      }
    }
  }
}

// S and T are given explicitly, so a plain literal such as 300 is converted to the source type
// first. The stringized arguments name the case in a failure. A braced Complex value needs its own
// parentheses, because the preprocessor would split it at the comma.
#define EXPECT_CAST(S, T, in, expected) expect_cast<S, T>(in, expected, #S " " #in " -> " #T)

constexpr float kNanF = std::numeric_limits<float>::quiet_NaN();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr float kInfF = std::numeric_limits<float>::infinity();

}  // namespace

// Integers wrap modulo the target width and don't saturate, unlike floating sources: 300 - 256 =
// 44, 200 - 256 = -56, and 4294967297 = 2^32 + 1 leaves 1. Widening a negative value to unsigned
// extends the sign first, so int8 -1 becomes 65535.
TEST(CastValues, IntegerToInteger) {
  EXPECT_CAST(std::int64_t, std::int8_t, 300, 44);
  EXPECT_CAST(std::int64_t, std::int8_t, -129, 127);
  EXPECT_CAST(std::int8_t, std::uint16_t, -1, 65535);
  EXPECT_CAST(std::uint16_t, std::int64_t, 65535, 65535);
  EXPECT_CAST(std::int8_t, std::uint8_t, -1, 255);
  EXPECT_CAST(std::int8_t, std::uint32_t, -1, 4294967295u);
  EXPECT_CAST(std::uint8_t, std::int8_t, 200, -56);
  EXPECT_CAST(std::int64_t, std::int32_t, 4294967297, 1);
  EXPECT_CAST(std::uint64_t, std::int32_t, 18446744073709551615u, -1);
  EXPECT_CAST(std::int32_t, std::uint32_t, -1, 4294967295u);
  EXPECT_CAST(bool, std::int32_t, true, 1);
  EXPECT_CAST(bool, std::int64_t, true, 1);
  EXPECT_CAST(bool, std::uint8_t, false, 0);
}

TEST(CastValues, IntegerToFloatRoundsOnceFromTheInteger) {
  const std::uint64_t p = 1;
  // Near 2^60 floats are 2^37 apart, so 2^36 is an exact tie and the extra 1 pushes it up. Going
  // through double first would lose that 1, since doubles there are 2^8 apart, and the tie would
  // then fall to 2^60. This case tells one rounding from two.
  EXPECT_CAST(std::uint64_t, float, (p << 60) + (p << 36) + 1, 0x1p60f + 0x1p37f);
  EXPECT_CAST(std::uint64_t, float, 18446744073709551615u, 0x1p64f);
  // 2^24 + 1 lies midway between two floats and goes to the even one, 2^24.
  EXPECT_CAST(std::int32_t, float, (1 << 24) + 1, 0x1p24f);
  EXPECT_CAST(std::uint32_t, float, 4294967295u, 4294967296.0f);
  EXPECT_CAST(std::int64_t, double, (std::int64_t{1} << 53) + 1, 0x1p53);
  EXPECT_CAST(std::int64_t, float, -(std::int64_t{1} << 62) - 1, -0x1p62f);
  EXPECT_CAST(bool, double, true, 1.0);
  EXPECT_CAST(bool, float, false, 0.0f);
}

TEST(CastValues, FloatToIntegerSaturates) {
  // NaN maps to zero, infinities and values beyond the range go to the nearest limit, and
  // fractions are cut toward zero.
  EXPECT_CAST(double, std::int32_t, kNan, 0);
  EXPECT_CAST(double, std::int32_t, kInf, 2147483647);
  // The minimum is written as -2147483647 - 1 because the literal 2147483648 doesn't fit in an int
  // before the minus sign is applied.
  EXPECT_CAST(double, std::int32_t, -kInf, -2147483647 - 1);
  EXPECT_CAST(double, std::int32_t, 1e10, 2147483647);
  EXPECT_CAST(double, std::int32_t, -1e10, -2147483647 - 1);
  EXPECT_CAST(double, std::int32_t, -0.5, 0);
  EXPECT_CAST(double, std::int32_t, -0.9, 0);
  EXPECT_CAST(double, std::int32_t, -2147483648.9, -2147483647 - 1);
  EXPECT_CAST(double, std::int32_t, 2147483647.9, 2147483647);
  EXPECT_CAST(float, std::uint8_t, 255.9f, 255);
  EXPECT_CAST(float, std::uint8_t, 256.0f, 255);
  EXPECT_CAST(float, std::uint8_t, -1.0f, 0);
  EXPECT_CAST(float, std::uint8_t, -0.0f, 0);
  EXPECT_CAST(float, std::uint8_t, kNanF, 0);
  EXPECT_CAST(float, std::uint8_t, 254.99f, 254);
  // 2147483520 is the largest float below 2^31 and has to pass unchanged, while the next float,
  // 2^31 itself, already saturates. The uint32 cases do the same with 2^32 - 256 and 2^32.
  EXPECT_CAST(float, std::int32_t, 2147483520.0f, 2147483520);
  EXPECT_CAST(float, std::int32_t, 2147483648.0f, 2147483647);
  EXPECT_CAST(float, std::uint32_t, 4294967040.0f, 4294967040u);
  EXPECT_CAST(float, std::uint32_t, 4294967296.0f, 4294967295u);
  EXPECT_CAST(float, std::uint32_t, kInfF, 4294967295u);
  EXPECT_CAST(float, std::uint32_t, -kInfF, 0u);
  // The limits are asymmetric: 2^63 is one above the int64 maximum and gets clamped, while -2^63
  // is exactly the minimum.
  EXPECT_CAST(float, std::int64_t, 0x1p63f, std::numeric_limits<std::int64_t>::max());
  EXPECT_CAST(float, std::int64_t, -0x1p63f, std::numeric_limits<std::int64_t>::min());
  EXPECT_CAST(float, std::uint64_t, 0x1p64f, std::numeric_limits<std::uint64_t>::max());
  EXPECT_CAST(double, std::uint64_t, -1.0, 0u);
  EXPECT_CAST(double, std::uint64_t, 0x1p64, std::numeric_limits<std::uint64_t>::max());
  // 2^64 - 2048 is the largest double below 2^64. It lies above the int64 maximum, so a conversion
  // through a signed 64-bit integer would lose it.
  EXPECT_CAST(double, std::uint64_t, 0x1p64 - 2048, 18446744073709549568u);
  EXPECT_CAST(double, std::uint32_t, -1.0, 0u);
  EXPECT_CAST(double, std::uint32_t, 4294967295.5, 4294967295u);
  EXPECT_CAST(double, std::int16_t, -1.5, -1);
  EXPECT_CAST(double, std::int8_t, 2.99, 2);
}

TEST(CastValues, FloatToFloatAndToBool) {
  EXPECT_CAST(double, float, 1e300, kInfF);
  EXPECT_CAST(double, float, -1e300, -kInfF);
  EXPECT_CAST(double, float, -0.0, -0.0f);
  EXPECT_CAST(double, float, 1e-50, 0.0f);
  EXPECT_CAST(float, double, -0.0f, -0.0);
  // Widening keeps the float's own value, which is not the double nearest to 0.1.
  EXPECT_CAST(float, double, 0.1f, static_cast<double>(0.1f));
  EXPECT_CAST(float, bool, -0.0f, false);
  EXPECT_CAST(float, bool, kNanF, true);
  // A subnormal is still non-zero, so a comparison that flushed subnormals to zero would fail
  // here.
  EXPECT_CAST(float, bool, std::numeric_limits<float>::denorm_min(), true);
  EXPECT_CAST(double, bool, kNan, true);
  EXPECT_CAST(std::int8_t, bool, -128, true);
  EXPECT_CAST(std::int8_t, bool, 0, false);
  // Just the top bit is set, so testing a truncated lower part of the integer would wrongly give
  // false.
  EXPECT_CAST(std::uint64_t, bool, std::uint64_t{1} << 63, true);
}

TEST(CastValues, IntoHalf) {
  // The largest finite half is 65504 and the next step would be 65536, so the midpoint 65520
  // decides: 65519 rounds down to 0x7BFF, and 65520 goes to infinity.
  EXPECT_CAST(float, Half, 65519.0f, Half{0x7BFF});
  EXPECT_CAST(float, Half, 65520.0f, Half{0x7C00});
  EXPECT_CAST(float, Half, -65520.0f, Half{0xFC00});
  // The smallest half is 2^-24. Half of that is a tie and goes to the even pattern, zero; three
  // quarters of it rounds up to 0x0001.
  EXPECT_CAST(float, Half, 0x1p-25f, Half{0x0000});
  EXPECT_CAST(float, Half, 0x1.8p-25f, Half{0x0001});
  EXPECT_CAST(float, Half, 0.1f, Half{0x2E66});
  EXPECT_CAST(float, Half, -0.0f, Half{0x8000});
  EXPECT_CAST(float, Half, kNanF, Half{0x7E00});
  // The signalling NaN's payload sits below the bits that a half can keep, so just the quiet NaN
  // pattern remains.
  EXPECT_CAST(float, Half, std::bit_cast<float>(0x7F800001u), Half{0x7E00});
  // Both double cases show the stop at f32. The first loses its 2^-40 and then ties down to 1.0;
  // in the second, 65519.999 becomes 65520 as a float and from there infinity.
  EXPECT_CAST(double, Half, 1.0 + 0x1p-11 + 0x1p-40, Half{0x3C00});
  EXPECT_CAST(double, Half, 65519.999, Half{0x7C00});
  // Halves are 2 apart above 2048, so 2049 is a tie and goes to the even pattern, 0x6800, which is
  // 2048.
  EXPECT_CAST(std::int32_t, Half, 2049, Half{0x6800});
  EXPECT_CAST(std::int32_t, Half, 65519, Half{0x7BFF});
  EXPECT_CAST(std::int32_t, Half, 65520, Half{0x7C00});
  EXPECT_CAST(std::int64_t, Half, 100000, Half{0x7C00});
  EXPECT_CAST(std::int64_t, Half, -65520, Half{0xFC00});
  EXPECT_CAST(std::uint64_t, Half, 18446744073709551615u, Half{0x7C00});
  EXPECT_CAST(std::uint8_t, Half, 255, Half{0x5BF8});
  EXPECT_CAST(bool, Half, true, Half{0x3C00});
  EXPECT_CAST(bool, Half, false, Half{0x0000});
}

TEST(CastValues, OutOfHalf) {
  const Half nan{0x7E00}, neg_inf{0xFC00}, pos_inf{0x7C00};
  EXPECT_CAST(Half, std::int32_t, nan, 0);
  EXPECT_CAST(Half, std::uint8_t, Half{0x7C01}, 0);
  EXPECT_CAST(Half, std::uint16_t, neg_inf, 0);
  EXPECT_CAST(Half, std::int32_t, neg_inf, -2147483647 - 1);
  EXPECT_CAST(Half, std::uint64_t, pos_inf, std::numeric_limits<std::uint64_t>::max());
  EXPECT_CAST(Half, std::int64_t, neg_inf, std::numeric_limits<std::int64_t>::min());
  EXPECT_CAST(Half, std::int16_t, pos_inf, 32767);
  EXPECT_CAST(Half, std::int8_t, neg_inf, -128);
  // The largest finite half still exceeds several integer ranges: 65504 saturates int8, uint8 and
  // int16 but fits uint16 unchanged.
  EXPECT_CAST(Half, std::int8_t, Half{0x7BFF}, 127);  // 65504
  EXPECT_CAST(Half, std::uint8_t, Half{0x7BFF}, 255);
  EXPECT_CAST(Half, std::int16_t, Half{0x7BFF}, 32767);
  EXPECT_CAST(Half, std::uint16_t, Half{0x7BFF}, 65504);
  EXPECT_CAST(Half, std::int8_t, Half{0xBE00}, -1);  // -1.5
  EXPECT_CAST(Half, std::uint8_t, Half{0xBE00}, 0);
  EXPECT_CAST(Half, bool, Half{0x8000}, false);
  EXPECT_CAST(Half, bool, Half{0x0001}, true);
  EXPECT_CAST(Half, bool, nan, true);
  EXPECT_CAST(Half, float, Half{0x0001}, 0x1p-24f);
  EXPECT_CAST(Half, float, Half{0xFE00}, std::bit_cast<float>(0xFFC00000u));
  // The half's ten mantissa bits move to the top of the wider mantissa and the quiet bit is set.
  // Payload 1 shifted left by 13 is 0x2000, which gives 0x7FC02000; for double the shift is 42.
  EXPECT_CAST(Half, float, Half{0x7C01}, std::bit_cast<float>(0x7FC02000u));
  EXPECT_CAST(Half, double, Half{0x7C01}, std::bit_cast<double>(0x7FF8040000000000ull));
  // The largest subnormal half, 1023 * 2^-24, becomes a normal number in double, so the widening
  // has to normalize it.
  EXPECT_CAST(Half, double, Half{0x03FF}, 0x1.ff8p-15);
  EXPECT_CAST(Half, Complex<float>, Half{0xBC00}, (Complex<float>{-1.0f, 0.0f}));
  EXPECT_CAST(Half, Complex<double>, Half{0x3555}, (Complex<double>{0x1.554p-2, 0.0}));
}

TEST(CastValues, ComplexParts) {
  const std::int64_t p53 = std::int64_t{1} << 53;
  EXPECT_CAST(std::int64_t, Complex<double>, p53 + 1, (Complex<double>{0x1p53, 0.0}));
  EXPECT_CAST(std::uint64_t, Complex<float>, 18446744073709551615u, (Complex<float>{0x1p64f, 0}));
  // The single-rounding case for integer to float again, since the real part of a complex target
  // has to follow the same path straight from the integer.
  EXPECT_CAST(std::uint64_t, Complex<float>,
              (std::uint64_t{1} << 60) + (std::uint64_t{1} << 36) + 1,
              (Complex<float>{0x1p60f + 0x1p37f, 0}));
  EXPECT_CAST(bool, Complex<double>, true, (Complex<double>{1.0, 0.0}));
  EXPECT_CAST(bool, Complex<float>, true, (Complex<float>{1.0f, 0.0f}));
  EXPECT_CAST(std::int64_t, Complex<float>, -1, (Complex<float>{-1.0f, 0.0f}));
  EXPECT_CAST(double, Complex<float>, 1e300, (Complex<float>{kInfF, 0.0f}));
  // The component type is unchanged here, so the NaN's payload has to survive bit for bit.
  EXPECT_CAST(float, Complex<float>, std::bit_cast<float>(0x7FC00001u),
              (Complex<float>{std::bit_cast<float>(0x7FC00001u), 0.0f}));
  EXPECT_CAST(Complex<double>, Complex<float>, (Complex<double>{1e300, -1e300}),
              (Complex<float>{kInfF, -kInfF}));
  // The parts convert independently: one overflows to infinity while the other underflows to zero
  // and keeps its minus sign.
  EXPECT_CAST(Complex<double>, Complex<float>, (Complex<double>{1e300, -1e-300}),
              (Complex<float>{kInfF, -0.0f}));
  EXPECT_CAST(Complex<float>, Complex<double>, (Complex<float>{0.1f, -0.0f}),
              (Complex<double>{static_cast<double>(0.1f), -0.0}));
  EXPECT_CAST(Complex<float>, bool, (Complex<float>{kNanF, 0.0f}), true);
  EXPECT_CAST(Complex<float>, bool, (Complex<float>{-0.0f, 0.0f}), false);
  EXPECT_CAST(Complex<float>, bool, (Complex<float>{0.0f, -0.0f}), false);
  EXPECT_CAST(Complex<float>, bool,
              (Complex<float>{0.0f, std::numeric_limits<float>::denorm_min()}), true);
  EXPECT_CAST(Complex<double>, bool, (Complex<double>{0.0, kNan}), true);
}

TEST(CastValues, F32RoundTripThroughF64IsExactButF64ThroughF32IsNot) {
  ReadContext ctx;
  // None of these doubles is exactly a float, which the inequality check below relies on. A value
  // such as 0.5 would come back unchanged and fail it.
  const std::vector<double> values = {0.1, 1.0 / 3.0, 1e-40, 123456789.123};
  const auto there = must_cast(source_of<double>(values), DtypeScalarKind::F32);
  const auto back = must_cast(there, DtypeScalarKind::F64);
  const std::vector<std::byte> out = read_all(back, ctx);
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(item_at<double>(out, i), static_cast<double>(static_cast<float>(values[i])));
    EXPECT_NE(item_at<double>(out, i), values[i]);
  }
  // Every float fits in a double, so widening and narrowing again has to restore the exact bytes,
  // including the minus zero, the subnormal and the quiet NaN.
  const std::vector<float> floats = {0.1f, -0.0f, kInfF, std::numeric_limits<float>::denorm_min(),
                                     kNanF};
  const auto widened = must_cast(source_of<float>(floats), DtypeScalarKind::F64);
  const std::vector<std::byte> again = read_all(must_cast(widened, DtypeScalarKind::F32), ctx);
  EXPECT_EQ(again, bytes_of(floats));
}

// ---- The node and its read path.

TEST(CastNode, ReportsSourceShapeAndLayoutAndReadsNothingWhenBuilt) {
  const std::uint64_t shape[] = {4, 6};
  const std::uint32_t block[] = {2, 3};
  // The wrapper records the regions it is asked to read and carries its own block layout, so the
  // test can see both when reads happen and whose layout the cast reports.
  auto counting = std::make_shared<const CountingNode>(
      plain_from(iota_values<std::int16_t>(shape), shape), make_spec(block, 4096));
  const ArrayStorageAny source(counting);
  const ArrayStorageAny cast = must_cast(source, DtypeScalarKind::F64);
  // Building the cast must not touch the data; conversion is left until a read.
  EXPECT_TRUE(counting->calls()->empty());
  EXPECT_EQ(cast.dtype().text(), "f64");
  EXPECT_EQ(cast.dim(), source.dim());
  EXPECT_EQ(cast.block_shape(), source.block_shape());
  EXPECT_EQ(cast.spec().block_shape_tag(), source.spec().block_shape_tag());
  // Comparing addresses shows that the cast hands out the source's own codec spec object and not
  // an equal copy.
  EXPECT_EQ(&cast.codec_spec(), &source.codec_spec());
  EXPECT_EQ(cast.as_compact(), nullptr);
}

TEST(CastNode, ReadsTheSameRegionOfItsSourceOnce) {
  const std::uint64_t shape[] = {5, 7};
  const std::vector<std::int32_t> values = iota_values<std::int32_t>(shape);
  auto counting = std::make_shared<const CountingNode>(plain_from(values, shape));
  const ArrayStorageAny cast = must_cast(ArrayStorageAny(counting), DtypeScalarKind::F32);
  ReadContext ctx;
  // Rows 1 to 3 and columns 2 to 6, 15 items. The region has gaps between its rows in the source,
  // so converting the wrong stretch of memory would show.
  const IndexRange region[] = {{1, 4}, {2, 7}};
  const std::vector<std::byte> out = read_region(cast, region, ctx);
  // One request with the unchanged region: the cast neither splits the read nor widens it to whole
  // blocks.
  ASSERT_EQ(counting->calls()->size(), 1u);
  EXPECT_EQ((*counting->calls())[0], RegionVec(region));
  const std::vector<std::byte> source_part =
      reference_region(bytes_of(values), shape, sizeof(std::int32_t), region);
  ASSERT_EQ(out.size(), source_part.size());
  for (std::size_t i = 0; i < out.size() / 4; ++i) {
    EXPECT_EQ(item_at<float>(out, i), static_cast<float>(item_at<std::int32_t>(source_part, i)));
  }
}

TEST(CastNode, ChunkAndRemainderGiveTheSameItems) {
  ReadContext ctx;
  // 129 i8 items into u8: one chunk of 128 and one single item; 31 f64 into
  // i32: all single; 63 items into f16: all single.
  std::vector<std::int8_t> bytes(129);
  // For small i the unsigned expression wraps below zero, and narrowing to int8 brings it back: i
  // = 0 gives -100. The resulting mix of signs shows up any difference between the chunk and the
  // single last item.
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::int8_t>(i * 7 - 100);
  const auto to_u8 = read_all(must_cast(source_of<std::int8_t>(bytes), DtypeScalarKind::U8), ctx);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    EXPECT_EQ(item_at<std::uint8_t>(to_u8, i), static_cast<std::uint8_t>(bytes[i]));
  }
  std::vector<double> doubles(31);
  // Steps of 1e9 from about -1.5e10 to 1.5e10 put just the middle five values inside the i32
  // range, so both saturation sides and plain truncation occur in one array.
  for (std::size_t i = 0; i < doubles.size(); ++i)
    doubles[i] = (double(i) - 15) * 1e9 + 0.5;
  const auto to_i32 = read_all(must_cast(source_of<double>(doubles), DtypeScalarKind::I32), ctx);
  for (std::size_t i = 0; i < doubles.size(); ++i) {
    const double v = std::trunc(doubles[i]);
    // The range is tested before std::int32_t(v) is evaluated, because that conversion is
    // undefined outside the range.
    EXPECT_EQ(
        item_at<std::int32_t>(to_i32, i),
        v > 2147483647.0 ? 2147483647 : (v < -2147483648.0 ? -2147483647 - 1 : std::int32_t(v)));
  }
  std::vector<float> floats(63);
  for (std::size_t i = 0; i < floats.size(); ++i)
    floats[i] = float(i) * 0.37f - 3.0f;
  const auto to_f16 = read_all(must_cast(source_of<float>(floats), DtypeScalarKind::F16), ctx);
  for (std::size_t i = 0; i < floats.size(); ++i) {
    EXPECT_EQ(item_at<Half>(to_f16, i), f32_to_f16(floats[i]));
  }
}

TEST(CastNode, ZeroDimensionalSourceConvertsOneItem) {
  ReadContext ctx;
  // With no dimensions the item count is an empty product, 1, so an empty region still reads one
  // value. -2.75 is cut toward zero to -2.
  const ArrayStorageAny cast =
      must_cast(storage::Scalar::make<double>(-2.75, {}), DtypeScalarKind::I16);
  const std::vector<std::byte> out = read_region(cast, {}, ctx);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(item_at<std::int16_t>(out, 0), -2);
}

TEST(CastNode, EmptyRegionWantsAnEmptyBuffer) {
  ReadContext ctx;
  // One zero extent makes the whole array empty, so the source needs no items at all.
  const std::uint64_t shape[] = {3, 0};
  const ArrayStorageAny cast =
      must_cast(plain_from(std::vector<std::int64_t>{}, shape), DtypeScalarKind::I32);
  const IndexRange region[] = {{0, 3}, {0, 0}};
  EXPECT_TRUE(read_region(cast, region, ctx).empty());
  // The size has to match exactly. Four spare bytes are refused although there is nothing to
  // write.
  TestBuffer out(4);
  expect_error([&] { cast.read_data(region, out.span(), ctx); }, ErrorKind::InvalidBufferSize,
               "Unexpected buffer size 4 requested 0 nitems with dtype i32 (required size: 0)");
}

TEST(CastNode, OutputBufferChecksComeAfterTheSourceRead) {
  const std::uint64_t shape[] = {4};
  const std::vector<std::uint8_t> values = {1, 2, 3, 4};
  // The counting wrapper makes the order visible: a buffer check made before the read would throw
  // without adding a call.
  auto counting = std::make_shared<const CountingNode>(plain_from(values, shape));
  const ArrayStorageAny cast = must_cast(ArrayStorageAny(counting), DtypeScalarKind::I32);
  const IndexRange all[] = {{0, 4}};
  struct Case {
    std::uint64_t size, misalign;
    ErrorKind kind;
    const char* message;
  };
  const Case cases[] = {
      {12, 0, ErrorKind::InvalidBufferSize,
       "Unexpected buffer size 12 requested 4 nitems with dtype i32 (required size: 16)"},
      {12, 2, ErrorKind::InvalidBufferSize,  // length is tested before alignment
       "Unexpected buffer size 12 requested 4 nitems with dtype i32 (required size: 16)"},
      {16, 2, ErrorKind::InvalidArgument,
       "Buffer pointer is not aligned to required alignment 4 for dtype i32"},
  };
  ReadContext ctx;
  for (const auto& c : cases) {
    TestBuffer out(c.size, c.misalign);
    // The log keeps growing over the cases, so each one is measured against its own starting
    // count.
    const std::size_t calls_before = counting->calls()->size();
    expect_error([&] { cast.read_data(all, out.span(), ctx); }, c.kind, c.message);
    EXPECT_EQ(counting->calls()->size(), calls_before + 1) << "source read first";
    // Holds because the buffer starts zeroed. A rejected call must not have written converted
    // items into it.
    EXPECT_EQ(out.as<std::uint8_t>(), std::vector<std::uint8_t>(c.size, 0)) << "out untouched";
    // The count is 1 after every case, not 1, 2, 3. So the scratch buffer has to be returned on
    // the error path as well and then be reused by the next read.
    EXPECT_EQ(ctx.pool().free_count(1), 1u) << "scratch buffer back in the pool";
  }
  // A bool target has no alignment to test.
  const ArrayStorageAny to_bool = must_cast(ArrayStorageAny(counting), DtypeScalarKind::Bool);
  // Offset by one byte on purpose; one-byte items may start at any address.
  TestBuffer odd(4, 1);
  to_bool.read_data(all, odd.span(), ctx);
  EXPECT_EQ(odd.as<std::uint8_t>(), (std::vector<std::uint8_t>{1, 1, 1, 1}));
}

TEST(CastNode, SourceRegionErrorWinsOverABadBuffer) {
  const std::uint64_t shape[] = {4};
  const ArrayStorageAny cast =
      must_cast(plain_from(std::vector<float>{1, 2, 3, 4}, shape), DtypeScalarKind::F64);
  ReadContext ctx;
  const IndexRange out_of_bounds[] = {{0, 5}};
  // Three bytes is the wrong size for f64 items, so both errors are present. The source read runs
  // first and its region error is the one reported.
  TestBuffer out(3);
  expect_error([&] { cast.read_data(out_of_bounds, out.span(), ctx); }, ErrorKind::InvalidIndex,
               "Index range 0..5 out of bounds for shape [4] at dimension 0");
  const IndexRange backwards[] = {{3, 1}};
  EXPECT_THROW(cast.read_data(backwards, out.span(), ctx), Error);
  // Checked after two failed reads, so a buffer lost by either throw, or a second one taken for
  // the reversed range, would change the count.
  EXPECT_EQ(ctx.pool().free_count(4), 1u) << "the scratch buffer came back";
}

TEST(CastNode, CastsComposeAndReadThroughEachOther) {
  ReadContext ctx;
  const std::vector<double> values = {0.1, 65519.999, -1e300, 3.75, kNan};
  const auto half = must_cast(source_of<double>(values), DtypeScalarKind::F16);
  const auto back = must_cast(half, DtypeScalarKind::F32);
  const std::vector<std::byte> out = read_all(back, ctx);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Compared as bits because the NaN would not equal itself. The outer cast sees what the inner
    // one produced: 65519.999 has already become infinity as a half and stays infinity in f32.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(item_at<float>(out, i)),
              f16_bits_to_f32_bits(f64_to_f16(values[i]).bits));
  }
}

// ---- The cast rule over dtypes that are not plain scalars.

TEST(CastRule, EqualDtypesReturnTheSourceStructsIncluded) {
  const Dtype f32 = Dtype::scalar(DtypeScalarKind::F32);
  const Dtype i16 = Dtype::scalar(DtypeScalarKind::I16);
  // {a: f32 at 0, b: i16 at 4}, packed (size 6, alignment 1) and aligned (8, 4).
  const Dtype packed = Dtype::new_struct({{"a", 0, f32}, {"b", 4, i16}}, {}, 6, Alignment::of(1));
  const Dtype aligned = Dtype::new_struct({{"a", 0, f32}, {"b", 4, i16}}, {}, 8, Alignment::of(4));
  const std::uint64_t shape[] = {2};
  // Two items of the aligned struct take 2 * 8 = 16 bytes; the packed form would need just 12.
  const ArrayStorageAny source = plain_from(std::vector<std::uint8_t>(16), shape, aligned);
  auto same = cast_to(source, aligned);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->node(), source.node());
  // The fields match in name, offset and type. Size and alignment alone make the dtypes unequal,
  // and unequal structs have no cast.
  EXPECT_FALSE(cast_to(source, packed));
  EXPECT_FALSE(cast_to(source, f32));
  // A different field name is enough to make the dtype unequal, even with an identical memory
  // layout.
  const Dtype renamed = Dtype::new_struct({{"a", 0, f32}, {"c", 4, i16}}, {}, 8, Alignment::of(4));
  EXPECT_FALSE(cast_to(source, renamed));
}

TEST(CastRule, InnerShapesAndOddLayoutsNeverCast) {
  const std::uint64_t shape[] = {3};
  Dtype pair = Dtype::scalar(DtypeScalarKind::I32);
  const std::uint16_t two[] = {2};
  // Each item now holds two i32 values, which is why a shape of 3 needs six integers below.
  pair.set_shape(two);
  const ArrayStorageAny shaped = plain_from(std::vector<std::int32_t>(6), shape, pair);
  // Even the same scalar kind is refused: the inner shape makes the dtype unequal, and a shaped
  // dtype is not castable.
  EXPECT_FALSE(cast_to(shaped, Dtype::scalar(DtypeScalarKind::I32)));
  EXPECT_FALSE(cast_to(shaped, Dtype::scalar(DtypeScalarKind::F64)));
  // Equality is enough for a dtype that cannot be converted, so the source comes back as it is.
  EXPECT_EQ(cast_to(shaped, pair)->node(), shaped.node());
  const ArrayStorageAny plain = plain_from(std::vector<std::int32_t>(3), shape);
  EXPECT_FALSE(cast_to(plain, pair));
  // The kind pair i32 to f64 is castable, but a target whose alignment differs from the plain
  // scalar's is refused.
  EXPECT_FALSE(
      cast_to(plain, Dtype::scalar(DtypeScalarKind::F64).with_alignment(Alignment::of(4))));
}

// A bool view over foreign memory may hold bytes other than 0 and 1; every
// non-zero byte counts as true, in every target.
TEST(CastValues, ForeignBoolBytesAreTrueWhenNonZero) {
  ReadContext ctx;
  const std::vector<std::uint8_t> bytes = {0, 1, 2, 255};
  // The bytes go in as uint8_t because 2 and 255 are not valid values of a C++ bool object. The
  // cast has to test the byte and can't simply read it as a bool.
  const ArrayStorageAny source = source_of<bool>(bytes);
  const auto as_i32 = read_all(must_cast(source, DtypeScalarKind::I32), ctx);
  const auto as_f16 = read_all(must_cast(source, DtypeScalarKind::F16), ctx);
  const auto as_c64 = read_all(must_cast(source, DtypeScalarKind::ComplexF32), ctx);
  // U8 is the revealing target: it has the same width as bool, so a plain byte copy would let 2
  // and 255 through where 1 is required.
  const auto as_u8 = read_all(must_cast(source, DtypeScalarKind::U8), ctx);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const bool truth = bytes[i] != 0;
    EXPECT_EQ(item_at<std::int32_t>(as_i32, i), truth ? 1 : 0);
    EXPECT_EQ(item_at<Half>(as_f16, i).bits, truth ? 0x3C00 : 0);
    EXPECT_EQ(item_at<Complex<float>>(as_c64, i), (Complex<float>{truth ? 1.0f : 0.0f, 0.0f}));
    EXPECT_EQ(item_at<std::uint8_t>(as_u8, i), truth ? 1 : 0);
  }
}
