// IEEE 754 binary16 held as its bits, converted in software through binary32 so
// that every platform gives the same bits; inline, so chunk loops can inline them.
#pragma once

#include <bit>
#include <cstdint>

namespace nuv {

struct Half {
  std::uint16_t bits;
  friend bool operator==(Half, Half) = default;
};

// Exact widening; a NaN comes out quiet with its payload in the top fraction bits.
inline std::uint32_t f16_bits_to_f32_bits(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000) << 16;
  const std::uint32_t magnitude = h & 0x7FFF;
  // Exponent and fraction moved into place and rebiased (15 to 127).
  std::uint32_t bits = (magnitude << 13) + ((127 - 15) << 23);
  if (magnitude >= 0x7C00) {
    // Infinity or NaN: exponent all ones; a NaN comes out quiet.
    bits += (128 - 16) << 23;
    if (magnitude != 0x7C00) bits |= 0x400000;
  } else if (magnitude < 0x0400) {
    // Zero or subnormal m * 2^-24: read as the normal (1 + m/1024) * 2^-14 and
    // take 2^-14 away; the difference is exact, so no rounding is involved.
    bits = std::bit_cast<std::uint32_t>(std::bit_cast<float>(bits + (1u << 23)) -
                                        std::bit_cast<float>(113u << 23));
  }
  return sign | bits;
}

inline float f16_to_f32(Half h) {
  return std::bit_cast<float>(f16_bits_to_f32_bits(h.bits));
}

// Rounding to nearest, ties to even; overflow gives an infinity, a NaN becomes a
// quiet NaN of the same sign keeping the top ten fraction bits.
inline std::uint16_t f32_bits_to_f16_bits(std::uint32_t x) {
  const std::uint32_t sign = (x >> 16) & 0x8000;
  const std::uint32_t e = (x >> 23) & 0xFF;
  const std::uint32_t m = x & 0x7FFFFF;
  std::uint32_t result;
  if (e == 255) {
    result = sign | 0x7C00 | (m >> 13) | (m != 0 ? 0x200 : 0);
  } else if (e > 142) {
    result = sign | 0x7C00;
  } else if (e >= 113) {
    // Round up when the dropped bits exceed half a unit, or equal it with an odd
    // kept fraction; a carry runs on into the exponent (up to infinity).
    const std::uint32_t round = (m & 0x1000) != 0 && (m & 0x2FFF) != 0;
    result = (sign | ((e - 112) << 10) | (m >> 13)) + round;
  } else if (e <= 101) {
    result = sign;
  } else {
    const std::uint32_t full = m | 0x800000;
    const std::uint32_t s = 126 - e;  // 14..24
    const std::uint32_t half_bit = (full >> (s - 1)) & 1;
    const std::uint32_t sticky = ((full >> s) & 1) | ((full & ((1u << (s - 1)) - 1)) != 0);
    result = (sign | (full >> s)) + (half_bit & sticky);
  }
  return static_cast<std::uint16_t>(result);
}

inline Half f32_to_f16(float x) {
  return Half{f32_bits_to_f16_bits(std::bit_cast<std::uint32_t>(x))};
}

// Rounds to f32 first, then to f16: two roundings, on purpose.
Half f64_to_f16(double x);

// An f16 is true unless it is a zero of either sign.
inline bool f16_truth(Half h) {
  return (h.bits & 0x7FFF) != 0;
}

}  // namespace nuv
