// binary16 conversions: exhaustive widening, rounding checked against a
// nearest-value search, and the named edge values.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "nuv/util/half.hpp"

using namespace nuv;

namespace {

// The value of a finite f16 from its fields, computed in double.
double half_value(std::uint16_t h) {
  const int e = (h >> 10) & 0x1F;
  const int m = h & 0x3FF;
  const double magnitude = e == 0 ? std::ldexp(m, -24) : std::ldexp(1024 + m, e - 25);
  return (h & 0x8000) ? -magnitude : magnitude;
}

bool is_nan16(std::uint16_t h) {
  return (h & 0x7FFF) > 0x7C00;
}

// Nearest f16 to a finite float by search over the ordered positive patterns;
// ties to the even pattern, and everything from the midpoint between 65504 and
// 65536 up is infinity.
std::uint16_t nearest_half(float x) {
  const std::uint16_t sign = std::signbit(x) ? 0x8000 : 0;
  const double a = std::fabs(static_cast<double>(x));
  if (a >= 65520.0) return sign | 0x7C00;
  std::uint16_t lo = 0, hi = 0x7BFF;  // largest pattern with value <= a
  while (lo < hi) {
    const std::uint16_t mid = static_cast<std::uint16_t>((lo + hi + 1) / 2);
    if (half_value(mid) <= a) {
      lo = mid;
    } else {
      hi = static_cast<std::uint16_t>(mid - 1);
    }
  }
  const std::uint16_t up = static_cast<std::uint16_t>(lo + 1);
  const double up_value = up == 0x7C00 ? 65536.0 : half_value(up);
  const double below = a - half_value(lo);  // exact: both are near a, few bits apart
  const double above = up_value - a;
  std::uint16_t pick = below < above ? lo : (above < below ? up : ((lo & 1) ? up : lo));
  return sign | pick;
}

std::uint16_t to16(float x) {
  return f32_to_f16(x).bits;
}
std::uint32_t bits32(float x) {
  return std::bit_cast<std::uint32_t>(x);
}
float from32(std::uint32_t bits) {
  return std::bit_cast<float>(bits);
}

}  // namespace

TEST(Half, WideningIsExactForAllPatterns) {
  for (std::uint32_t i = 0; i <= 0xFFFF; ++i) {
    const auto h = static_cast<std::uint16_t>(i);
    const float f = f16_to_f32(Half{h});
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000) << 16;
    if (is_nan16(h)) {
      // Quiet, same sign, payload in the top fraction bits.
      ASSERT_EQ(bits32(f), sign | 0x7FC00000u | (static_cast<std::uint32_t>(h & 0x3FF) << 13)) << h;
    } else if ((h & 0x7FFF) == 0x7C00) {
      ASSERT_TRUE(std::isinf(f)) << h;
      ASSERT_EQ(std::signbit(f), (h & 0x8000) != 0) << h;
    } else {
      ASSERT_EQ(static_cast<double>(f), half_value(h)) << h;
      ASSERT_EQ(std::signbit(f), (h & 0x8000) != 0) << h;  // -0.0 included
    }
    ASSERT_EQ(f16_bits_to_f32_bits(h), bits32(f));
  }
}

TEST(Half, RoundTripThroughF32KeepsEveryPatternAndQuietsNaNs) {
  for (std::uint32_t i = 0; i <= 0xFFFF; ++i) {
    const auto h = static_cast<std::uint16_t>(i);
    const std::uint16_t expected = is_nan16(h) ? (h | 0x0200) : h;
    ASSERT_EQ(to16(f16_to_f32(Half{h})), expected) << h;
    ASSERT_EQ(f64_to_f16(static_cast<double>(f16_to_f32(Half{h}))).bits, expected) << h;
  }
}

// Every rounding decision lies at a value, a midpoint or next to one: test the
// float at each f16 value and midpoint and its two float neighbours, both signs.
TEST(Half, RoundingMatchesNearestSearchAtEveryBoundary) {
  for (std::uint16_t h = 0; h <= 0x7BFF; ++h) {
    const double lo = half_value(h);
    const double hi = h == 0x7BFF ? 65536.0 : half_value(static_cast<std::uint16_t>(h + 1));
    for (double v : {lo, (lo + hi) / 2}) {
      const auto f = static_cast<float>(v);  // exact: 12 significant bits at most
      ASSERT_EQ(static_cast<double>(f), v);
      for (float x : {f, std::nextafter(f, 0.0f), std::nextafter(f, 1e6f)}) {
        ASSERT_EQ(to16(x), nearest_half(x)) << std::hexfloat << x;
        ASSERT_EQ(to16(-x), nearest_half(-x)) << std::hexfloat << -x;
      }
    }
  }
}

TEST(Half, RoundingMatchesNearestSearchForRandomFloats) {
  std::mt19937 rng(12345);
  for (int i = 0; i < 200000; ++i) {
    const float x = from32(static_cast<std::uint32_t>(rng()));
    if (std::isnan(x)) continue;
    ASSERT_EQ(to16(x), nearest_half(x)) << std::hexfloat << x;
  }
  // Concentrated on the f16 range, where most decisions are made.
  std::uniform_int_distribution<std::uint32_t> in_range(0x33000000u, 0x477FFFFFu);
  for (int i = 0; i < 200000; ++i) {
    const float x = from32(in_range(rng) | (rng() & 0x80000000u));
    ASSERT_EQ(to16(x), nearest_half(x)) << std::hexfloat << x;
  }
}

TEST(Half, NamedValuesFromF32) {
  struct Case {
    float x;
    std::uint16_t expected;
  };
  const Case cases[] = {
      {65504.0f, 0x7BFF},
      {65519.0f, 0x7BFF},
      {65519.99609375f, 0x7BFF},
      {65520.0f, 0x7C00},
      {-65520.0f, 0xFC00},
      {65536.0f, 0x7C00},
      {1e30f, 0x7C00},
      {std::numeric_limits<float>::infinity(), 0x7C00},
      {-std::numeric_limits<float>::infinity(), 0xFC00},
      {1.0f, 0x3C00},
      {0.1f, 0x2E66},
      {-0.0f, 0x8000},
      {0.0f, 0x0000},
      {0x1p-14f, 0x0400},
      {0x1p-24f, 0x0001},
      {0x1p-25f, 0x0000},                        // tie to even: zero
      {std::nextafter(0x1p-25f, 1.0f), 0x0001},  // just above the tie
      {0x1.8p-25f, 0x0001},                      // 3 x 2^-26
      {0x1.8p-24f, 0x0002},                      // tie between 1 and 2: even
      {0x1.4p-23f, 0x0002},                      // 2.5 x 2^-24: tie to 2
      {0x1.ffcp-15f, 0x0400},                    // 1023.5 x 2^-24 carries to normal
      {1e-8f, 0x0000},
      {-1e-8f, 0x8000},
      {std::numeric_limits<float>::denorm_min(), 0x0000},
      {1.0f + 0x1p-11f, 0x3C00},             // tie, kept fraction even
      {1.0f + 0x1p-10f + 0x1p-11f, 0x3C02},  // tie, kept fraction odd
      {2049.0f, 0x6800},                     // 2048
      {2051.0f, 0x6802},                     // 2052 (tie to even)
      {255.0f, 0x5BF8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to16(c.x), c.expected) << std::hexfloat << c.x;
  }
}

TEST(Half, NaNsStayQuietNaNsWithSignAndTopPayload) {
  const std::pair<std::uint32_t, std::uint16_t> cases[] = {
      {0x7FC00000u, 0x7E00}, {0xFFC00000u, 0xFE00}, {0xFF800001u, 0xFE00},
      {0x7F800001u, 0x7E00}, {0x7F802000u, 0x7E01}, {0x7FFFFFFFu, 0x7FFF},
  };
  for (auto [in, out] : cases) {
    EXPECT_EQ(f32_bits_to_f16_bits(in), out) << std::hex << in;
  }
}

TEST(Half, NamedValuesToF32) {
  const std::pair<std::uint16_t, std::uint32_t> cases[] = {
      {0x0001, 0x33800000u}, {0x03FF, 0x387FC000u}, {0x0400, 0x38800000u},
      {0x7C01, 0x7FC02000u}, {0xFE00, 0xFFC00000u}, {0xFC00, 0xFF800000u},
      {0x8000, 0x80000000u}, {0x7BFF, 0x477FE000u}, {0x3C00, 0x3F800000u},
  };
  for (auto [in, out] : cases) {
    EXPECT_EQ(f16_bits_to_f32_bits(in), out) << std::hex << in;
  }
}

TEST(Half, F64RoundsToF32First) {
  // A single rounding would give 0x3C01; through f32 the value lands on the
  // midpoint and ties to even.
  EXPECT_EQ(f64_to_f16(1.0 + 0x1p-11 + 0x1p-40).bits, 0x3C00);
  EXPECT_EQ(f64_to_f16(65519.999).bits, 0x7C00);  // 65520.0 in f32
  EXPECT_EQ(f64_to_f16(1e300).bits, 0x7C00);
  EXPECT_EQ(f64_to_f16(-1e300).bits, 0xFC00);
  EXPECT_EQ(f64_to_f16(0.1).bits, 0x2E66);
  EXPECT_EQ(f64_to_f16(-0.0).bits, 0x8000);
  EXPECT_EQ(f64_to_f16(std::numeric_limits<double>::quiet_NaN()).bits, 0x7E00);
  EXPECT_EQ(f64_to_f16(1e-300).bits, 0x0000);
}

TEST(Half, TruthIsNonZero) {
  EXPECT_FALSE(f16_truth(Half{0x0000}));
  EXPECT_FALSE(f16_truth(Half{0x8000}));
  EXPECT_TRUE(f16_truth(Half{0x0001}));
  EXPECT_TRUE(f16_truth(Half{0x7E00}));
  EXPECT_TRUE(f16_truth(Half{0xFC00}));
}

// The bulk conversions may go through the processor's own instructions: they
// must give the scalar functions' bits for every half, at every rounding
// boundary, for NaNs of any payload, and in a tail shorter than a vector.
TEST(Half, BulkConversionsGiveTheScalarBits) {
  std::vector<Half> halves(0x10000 + 5);
  for (std::size_t i = 0; i < halves.size(); ++i)
    halves[i] = Half{static_cast<std::uint16_t>(i * 40503u)};  // odd: a permutation
  std::vector<float> widened(halves.size());
  f16_to_f32_n(halves.data(), widened.data(), halves.size());
  for (std::size_t i = 0; i < halves.size(); ++i)
    ASSERT_EQ(bits32(widened[i]), f16_bits_to_f32_bits(halves[i].bits)) << std::hex << halves[i].bits;

  std::vector<float> floats;
  for (std::uint16_t h = 0; h <= 0x7BFF; ++h) {
    const double lo = half_value(h);
    const double hi = h == 0x7BFF ? 65536.0 : half_value(static_cast<std::uint16_t>(h + 1));
    for (double v : {lo, (lo + hi) / 2}) {
      const auto f = static_cast<float>(v);
      for (float x : {f, std::nextafter(f, 0.0f), std::nextafter(f, 1e6f)})
        floats.insert(floats.end(), {x, -x});
    }
  }
  std::mt19937 rng(777);
  for (int i = 0; i < 1000000; ++i)  // NaNs, infinities and far values included
    floats.push_back(from32(static_cast<std::uint32_t>(rng())));
  for (std::uint32_t exponent = 0; exponent < 256; ++exponent)
    for (std::uint32_t low : {0u, 1u, 0xFFFu, 0x1000u, 0x1001u, 0x1FFFu, 0x400000u, 0x7FFFFFu})
      floats.push_back(from32((exponent << 23) | low | (rng() & 0x80000000u)));
  floats.resize(floats.size() - floats.size() % 8 + 3);
  std::vector<Half> narrowed(floats.size());
  f32_to_f16_n(floats.data(), narrowed.data(), floats.size());
  for (std::size_t i = 0; i < floats.size(); ++i)
    ASSERT_EQ(narrowed[i].bits, to16(floats[i])) << std::hexfloat << floats[i] << " " << std::hex
                                                 << bits32(floats[i]);
}
