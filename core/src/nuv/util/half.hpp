// IEEE 754 binary16 held as its bits, converted in software through binary32 so
// that every platform gives the same bits.
#pragma once

#include <cstdint>

namespace nuv {

struct Half {
  std::uint16_t bits;
  friend bool operator==(Half, Half) = default;
};

// Exact widening; a NaN comes out quiet with its payload in the top fraction bits.
std::uint32_t f16_bits_to_f32_bits(std::uint16_t h);
float f16_to_f32(Half h);

// Rounding to nearest, ties to even; overflow gives an infinity, a NaN becomes a
// quiet NaN of the same sign keeping the top ten fraction bits.
std::uint16_t f32_bits_to_f16_bits(std::uint32_t x);
Half f32_to_f16(float x);
// Rounds to f32 first, then to f16: two roundings, on purpose.
Half f64_to_f16(double x);

// An f16 is true unless it is a zero of either sign.
inline bool f16_truth(Half h) {
  return (h.bits & 0x7FFF) != 0;
}

}  // namespace nuv
