// The shuffle kernels for SSE2, which every x86-64 CPU has.
#if defined(__x86_64__)

#include <emmintrin.h>

#define NUV_SHUFFLE_TARGET
#include "nuv/codec/filter/shuffle_simd.hpp"

namespace nuv::codec {

namespace {

// Supplies the 128-bit operations that the shared transposes are instantiated with; the target
// macro is empty because SSE2 needs no extra target attribute here.
struct Sse2 {
  using Reg = __m128i;
  // Makes transpose_lanes step 16 elements at a time; with n = 35, two steps cover 32 and the
  // scalar tail does 3.
  static constexpr std::size_t kLanes = 1;

  // Unaligned, since addresses such as src + j * n + i can have any alignment.
  static Reg load(const std::byte* p) { return _mm_loadu_si128(reinterpret_cast<const Reg*>(p)); }
  static void store(std::byte* p, Reg r) { _mm_storeu_si128(reinterpret_cast<Reg*>(p), r); }
  // Bytes alternate starting with a: a0 b0 a1 b1 up to a7 b7; unpackhi8 continues from a8 b8.
  static Reg unpacklo8(Reg a, Reg b) { return _mm_unpacklo_epi8(a, b); }
  static Reg unpackhi8(Reg a, Reg b) { return _mm_unpackhi_epi8(a, b); }
  static Reg xor_(Reg a, Reg b) { return _mm_xor_si128(a, b); }
  static Reg and_(Reg a, Reg b) { return _mm_and_si128(a, b); }
  // N is a template argument because the intrinsic takes an immediate count; bits never cross
  // between the two 64-bit words, each a separate 8x8 bit tile.
  template <int N>
  static Reg shift_right64(Reg a) {
    return _mm_srli_epi64(a, N);
  }
  template <int N>
  static Reg shift_left64(Reg a) {
    return _mm_slli_epi64(a, N);
  }
  static Reg splat64(std::uint64_t v) { return _mm_set1_epi64x(static_cast<long long>(v)); }

  // One lane: the registers are simply consecutive.
  template <std::size_t S>
  static void load_split(const std::byte* p, Reg (&r)[S]) {
    // For S = 4 this reads 64 bytes, 16 elements of 4 bytes.
    for (std::size_t k = 0; k < S; ++k)
      r[k] = load(p + 16 * k);
  }
  template <std::size_t S>
  static void store_split(std::byte* p, const Reg (&r)[S]) {
    for (std::size_t k = 0; k < S; ++k)
      store(p + 16 * k, r[k]);
  }
};

}  // namespace

const ShuffleKernels kSse2ShuffleKernels = simd::kernels_of<Sse2>("sse2");

}  // namespace nuv::codec

#endif
