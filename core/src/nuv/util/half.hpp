// IEEE 754 binary16 held as its bits, converted in software through binary32 so
// that every platform gives the same bits; inline, so chunk loops can inline them.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace nuv {

namespace half_detail {
// `yes` where `c`, else `no`, through a mask: a ternary gcc may leave a branch,
// which keeps the loop around it from vectorising.
inline std::uint32_t pick(bool c, std::uint32_t yes, std::uint32_t no) {
  const std::uint32_t mask = 0u - static_cast<std::uint32_t>(c);
  return (yes & mask) | (no & ~mask);
}
}  // namespace half_detail

struct Half {
  std::uint16_t bits;
  friend bool operator==(Half, Half) = default;
};

// Exact widening; a NaN comes out quiet with its payload in the top fraction bits.
// Every case is computed and one selected, without branches, so that loops over
// halves vectorise.
inline std::uint32_t f16_bits_to_f32_bits(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000) << 16;
  const std::uint32_t magnitude = h & 0x7FFF;
  // Exponent and fraction moved into place and rebiased (15 to 127).
  const std::uint32_t normal = (magnitude << 13) + ((127 - 15) << 23);
  // Infinity or NaN: exponent all ones; a NaN comes out quiet.
  const std::uint32_t special =
      (normal + ((128 - 16) << 23)) | (static_cast<std::uint32_t>(magnitude > 0x7C00) << 22);
  // Zero or subnormal m * 2^-24: read as the normal (1 + m/1024) * 2^-14 and
  // take 2^-14 away; the difference is exact, so no rounding is involved.
  const std::uint32_t subnormal = std::bit_cast<std::uint32_t>(
      std::bit_cast<float>(normal + (1u << 23)) - std::bit_cast<float>(113u << 23));
  const std::uint32_t bits = half_detail::pick(
      magnitude >= 0x7C00, special, half_detail::pick(magnitude < 0x0400, subnormal, normal));
  return sign | bits;
}

inline float f16_to_f32(Half h) {
  return std::bit_cast<float>(f16_bits_to_f32_bits(h.bits));
}

// Rounding to nearest, ties to even; overflow gives an infinity, a NaN becomes a
// quiet NaN of the same sign keeping the top ten fraction bits. Every case is
// computed and one selected, with no branch and no shift by a varying amount,
// so that loops over halves vectorise.
inline std::uint16_t f32_bits_to_f16_bits(std::uint32_t x) {
  const std::uint32_t sign = (x >> 16) & 0x8000;
  const std::uint32_t a = x & 0x7FFFFFFF;
  const std::uint32_t m = x & 0x7FFFFF;
  // At or past 2^16 (the rounding of anything larger is infinity): infinity,
  // or the NaN.
  const std::uint32_t special = 0x7C00 | half_detail::pick(a > 0x7F800000, 0x200 | (m >> 13), 0);
  // Normal: rebias, then add just under half a unit plus the kept fraction's
  // last bit, so that ties go to even; a carry runs on into the exponent (up
  // to infinity).
  const std::uint32_t normal = (a + ((15u - 127u) << 23) + 0xFFF + ((a >> 13) & 1)) >> 13;
  // Subnormal or zero (below 2^-14): adding 0.5 puts the ten fraction bits at
  // the bottom of the sum, rounded by the float addition itself (to nearest,
  // ties to even); the 0.5 is taken back from the bits.
  constexpr std::uint32_t kHalfBits = 126u << 23;
  const std::uint32_t subnormal =
      std::bit_cast<std::uint32_t>(std::bit_cast<float>(a) + std::bit_cast<float>(kHalfBits)) -
      kHalfBits;
  const std::uint32_t result = half_detail::pick(
      a >= (143u << 23), special, half_detail::pick(a < (113u << 23), subnormal, normal));
  return static_cast<std::uint16_t>(sign | result);
}

inline Half f32_to_f16(float x) {
  return Half{f32_bits_to_f16_bits(std::bit_cast<std::uint32_t>(x))};
}

// Rounds to f32 first, then to f16: two roundings, on purpose.
Half f64_to_f16(double x);

// Many at once, with the bits of the functions above: through the processor's
// own conversions where it has them (x86 F16C), else those functions in a loop.
void f16_to_f32_n(const Half* in, float* out, std::size_t n);
void f32_to_f16_n(const float* in, Half* out, std::size_t n);

// Below this many items a chunk converts inline: the call would cost more.
inline constexpr std::size_t kF16ChunkAtLeast = 8;

// f over pairs of halves, computed in f32 and rounded back once, a chunk at a
// time: the same bits as f32_to_f16(f(f16_to_f32(a), f16_to_f32(b))).
template <std::size_t M, class F>
void f16_rule_n(const std::array<Half, M>& a, const std::array<Half, M>& b, F f,
                std::array<Half, M>& out) {
  std::array<float, M> x, y;
  f16_to_f32_n(a.data(), x.data(), M);
  f16_to_f32_n(b.data(), y.data(), M);
  for (std::size_t i = 0; i < M; ++i)
    x[i] = f(x[i], y[i]);
  f32_to_f16_n(x.data(), out.data(), M);
}

// An f16 is true unless it is a zero of either sign.
inline bool f16_truth(Half h) {
  return (h.bits & 0x7FFF) != 0;
}

}  // namespace nuv
