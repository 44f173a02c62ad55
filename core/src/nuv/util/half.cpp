// Bit-level binary16 conversions.
#include "nuv/util/half.hpp"

#include <bit>
#include <limits>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define NUV_HALF_F16C 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace nuv {

static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559);

Half f64_to_f16(double x) {
  // IEEE conversion: nearest, ties to even, overflow to infinity, NaN kept quiet.
  return f32_to_f16(static_cast<float>(x));
}

namespace {

using Widen = void (*)(const Half*, float*, std::size_t);
using Narrow = void (*)(const float*, Half*, std::size_t);

void widen_portable(const Half* in, float* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    out[i] = f16_to_f32(in[i]);
}
void narrow_portable(const float* in, Half* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    out[i] = f32_to_f16(in[i]);
}

#ifdef NUV_HALF_F16C
// The processor's conversions agree with the portable ones bit for bit: both
// round to nearest even (fixed in the instruction, whatever MXCSR says), keep
// subnormals, and quiet a NaN keeping its top fraction bits.
[[gnu::target("avx,f16c")]] void widen_f16c(const Half* in, float* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(h));
  }
  widen_portable(in + i, out + i, n - i);
}
[[gnu::target("avx,f16c")]] void narrow_f16c(const float* in, Half* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), h);
  }
  narrow_portable(in + i, out + i, n - i);
}

bool has_f16c() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  constexpr unsigned kOsxsave = 1u << 27, kAvx = 1u << 28, kF16c = 1u << 29;
  if ((c & (kOsxsave | kAvx | kF16c)) != (kOsxsave | kAvx | kF16c)) return false;
  // The system must save the vector registers' upper halves.
  unsigned lo = 0, hi = 0;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (lo & 6u) == 6u;
}
#endif

struct Conversions {
  Widen widen = widen_portable;
  Narrow narrow = narrow_portable;
  Conversions() {
#ifdef NUV_HALF_F16C
    if (has_f16c()) {
      widen = widen_f16c;
      narrow = narrow_f16c;
    }
#endif
  }
};

const Conversions& conversions() {
  static const Conversions chosen;
  return chosen;
}

}  // namespace

void f16_to_f32_n(const Half* in, float* out, std::size_t n) {
  conversions().widen(in, out, n);
}
void f32_to_f16_n(const float* in, Half* out, std::size_t n) {
  conversions().narrow(in, out, n);
}

}  // namespace nuv
