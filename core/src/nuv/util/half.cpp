// Bit-level binary16 conversions.
#include "nuv/util/half.hpp"

#include <bit>
#include <limits>

namespace nuv {

static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559);

std::uint32_t f16_bits_to_f32_bits(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000) << 16;
  const std::uint32_t e = (h >> 10) & 0x1F;
  const std::uint32_t m = h & 0x3FF;
  if (e == 31) return sign | (m == 0 ? 0x7F800000u : (0x7FC00000u | (m << 13)));
  if (e != 0) return sign | ((e + 112) << 23) | (m << 13);
  if (m == 0) return sign;
  // Subnormal m * 2^-24: normalise so the leading one becomes the implicit bit.
  const int shift = std::countl_zero(m) - 21;  // moves the top bit of m to bit 10
  const std::uint32_t exponent = static_cast<std::uint32_t>(113 - shift);
  return sign | (exponent << 23) | (((m << shift) & 0x3FF) << 13);
}

float f16_to_f32(Half h) {
  return std::bit_cast<float>(f16_bits_to_f32_bits(h.bits));
}

std::uint16_t f32_bits_to_f16_bits(std::uint32_t x) {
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

Half f32_to_f16(float x) {
  return Half{f32_bits_to_f16_bits(std::bit_cast<std::uint32_t>(x))};
}

Half f64_to_f16(double x) {
  // IEEE conversion: nearest, ties to even, overflow to infinity, NaN kept quiet.
  return f32_to_f16(static_cast<float>(x));
}

}  // namespace nuv
