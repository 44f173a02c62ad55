// The shuffle kernels for AVX2, used where the CPU reports it.
#if defined(__x86_64__)

#include <immintrin.h>

#define NUV_SHUFFLE_TARGET __attribute__((target("avx2")))
#include "nuv/codec/filter/shuffle_simd.hpp"

namespace nuv::codec {

namespace {

// Two 16-byte lanes a register; unpacks stay within their lane.
struct Avx2 {
  using Reg = __m256i;
  static constexpr std::size_t kLanes = 2;

  NUV_SHUFFLE_TARGET static Reg load(const std::byte* p) {
    return _mm256_loadu_si256(reinterpret_cast<const Reg*>(p));
  }
  NUV_SHUFFLE_TARGET static void store(std::byte* p, Reg r) {
    _mm256_storeu_si256(reinterpret_cast<Reg*>(p), r);
  }
  NUV_SHUFFLE_TARGET static Reg unpacklo8(Reg a, Reg b) { return _mm256_unpacklo_epi8(a, b); }
  NUV_SHUFFLE_TARGET static Reg unpackhi8(Reg a, Reg b) { return _mm256_unpackhi_epi8(a, b); }
  NUV_SHUFFLE_TARGET static Reg xor_(Reg a, Reg b) { return _mm256_xor_si256(a, b); }
  NUV_SHUFFLE_TARGET static Reg and_(Reg a, Reg b) { return _mm256_and_si256(a, b); }
  template <int N>
  NUV_SHUFFLE_TARGET static Reg shift_right64(Reg a) {
    return _mm256_srli_epi64(a, N);
  }
  template <int N>
  NUV_SHUFFLE_TARGET static Reg shift_left64(Reg a) {
    return _mm256_slli_epi64(a, N);
  }
  NUV_SHUFFLE_TARGET static Reg splat64(std::uint64_t v) {
    return _mm256_set1_epi64x(static_cast<long long>(v));
  }

  // Registers 2i and 2i + 1 take the low halves of their 32-byte pieces from
  // the first 16 * S bytes and the high halves from the next.
  template <std::size_t S>
  NUV_SHUFFLE_TARGET static void load_split(const std::byte* p, Reg (&r)[S]) {
    for (std::size_t i = 0; i < S / 2; ++i) {
      const Reg a = load(p + 32 * i);
      const Reg b = load(p + 16 * S + 32 * i);
      r[2 * i] = _mm256_permute2x128_si256(a, b, 0x20);
      r[2 * i + 1] = _mm256_permute2x128_si256(a, b, 0x31);
    }
  }
  template <std::size_t S>
  NUV_SHUFFLE_TARGET static void store_split(std::byte* p, const Reg (&r)[S]) {
    for (std::size_t i = 0; i < S / 2; ++i) {
      store(p + 32 * i, _mm256_permute2x128_si256(r[2 * i], r[2 * i + 1], 0x20));
      store(p + 16 * S + 32 * i, _mm256_permute2x128_si256(r[2 * i], r[2 * i + 1], 0x31));
    }
  }
};

}  // namespace

const ShuffleKernels kAvx2ShuffleKernels = simd::kernels_of<Avx2>("avx2");

}  // namespace nuv::codec

#endif
