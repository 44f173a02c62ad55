// The shuffle transposes written once over a vector type of 16-byte lanes.
//
// Included by one file per instruction set after it defines NUV_SHUFFLE_TARGET
// (the target attribute every function here needs so the vector type's
// operations inline) and the vector type V:
//   Reg; kLanes (16-byte lanes per Reg); load, store; unpacklo8, unpackhi8;
//   xor_, and_, shift_right64<N>, shift_left64<N>, splat64;
//   load_split<S>, store_split<S>: S registers from and to 16 * S * kLanes
//   contiguous bytes, lane l of register k being bytes 16 * (S * l + k) on.
// Each lane does the work of the 128-bit code on its own 16 elements.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nuv/codec/filter/shuffle_kernels.hpp"

namespace nuv::codec::simd {

// One round of the perfect shuffle on the bytes of S registers: it rotates
// the bits of every byte's index (register, then position) left by one.
// Four rounds take element-major to byte-major for 16 elements a lane (index
// bits element, byte to byte, element); log2 S rounds take byte-major back.
template <class V, std::size_t S>
NUV_SHUFFLE_TARGET inline void interleave_round(typename V::Reg (&r)[S]) {
  typename V::Reg out[S];
#pragma GCC unroll 16
  for (std::size_t i = 0; i < S / 2; ++i) {
    out[2 * i] = V::unpacklo8(r[i], r[i + S / 2]);
    out[2 * i + 1] = V::unpackhi8(r[i], r[i + S / 2]);
  }
#pragma GCC unroll 16
  for (std::size_t i = 0; i < S; ++i)
    r[i] = out[i];
}

// One swap step of the 8x8 bit transpose of the portable code, on every
// 64-bit word at once.
template <class V, int N>
NUV_SHUFFLE_TARGET inline typename V::Reg swap_bits(typename V::Reg x, std::uint64_t mask) {
  const auto t = V::and_(V::xor_(x, V::template shift_right64<N>(x)), V::splat64(mask));
  return V::xor_(x, V::xor_(t, V::template shift_left64<N>(t)));
}

template <class V>
NUV_SHUFFLE_TARGET inline typename V::Reg transpose_bits(typename V::Reg x) {
  x = swap_bits<V, 7>(x, 0x00AA00AA00AA00AAull);
  x = swap_bits<V, 14>(x, 0x0000CCCC0000CCCCull);
  return swap_bits<V, 28>(x, 0x00000000F0F0F0F0ull);
}

template <class V, std::size_t S, bool Bits>
NUV_SHUFFLE_TARGET inline void transpose_bits_all(typename V::Reg (&r)[S]) {
  if constexpr (Bits) {
#pragma GCC unroll 16
    for (std::size_t i = 0; i < S; ++i)
      r[i] = transpose_bits<V>(r[i]);
  }
}

constexpr int log2_of(std::size_t s) {
  return s <= 1 ? 0 : 1 + log2_of(s / 2);
}

// Shuffle: dst[j*n + i] = src[i*S + j]; Unshuffle is its inverse. With Bits
// (S = 8) the element words are also bit transposed on the element-major side:
// rows_to_planes and planes_to_rows for n groups.
template <class V, std::size_t S, bool Bits, bool Unshuffle>
NUV_SHUFFLE_TARGET void transpose_lanes(const std::byte* src, std::byte* dst, std::size_t n) {
  constexpr std::size_t step = 16 * V::kLanes;
  constexpr int rounds = Unshuffle ? log2_of(S) : 4;
  std::size_t i = 0;
  for (; i + step <= n; i += step) {
    typename V::Reg r[S];
    if constexpr (Unshuffle) {
#pragma GCC unroll 16
      for (std::size_t j = 0; j < S; ++j)
        r[j] = V::load(src + j * n + i);
    } else {
      V::template load_split<S>(src + i * S, r);
      transpose_bits_all<V, S, Bits>(r);
    }
#pragma GCC unroll 4
    for (int round = 0; round < rounds; ++round)
      interleave_round<V, S>(r);
    if constexpr (Unshuffle) {
      transpose_bits_all<V, S, Bits>(r);
      V::template store_split<S>(dst + i * S, r);
    } else {
#pragma GCC unroll 16
      for (std::size_t j = 0; j < S; ++j)
        V::store(dst + j * n + i, r[j]);
    }
  }
  if constexpr (Bits) {
    (Unshuffle ? planes_to_rows_from : rows_to_planes_from)(src, dst, n, i);
  } else if constexpr (Unshuffle) {
    transpose_bytes_plain(src + i, n, dst + i * S, S, S, n - i);
  } else {
    transpose_bytes_plain(src + i * S, S, dst + i, n, n - i, S);
  }
}

// Item sizes that are powers of two up to 16 take the vector code; the
// others are rare enough for the portable tiles.
template <class V, bool Unshuffle>
NUV_SHUFFLE_TARGET void by_itemsize(const std::byte* src, std::byte* dst, std::size_t n,
                                    std::size_t itemsize) {
  switch (itemsize) {
    case 2:
      return transpose_lanes<V, 2, false, Unshuffle>(src, dst, n);
    case 4:
      return transpose_lanes<V, 4, false, Unshuffle>(src, dst, n);
    case 8:
      return transpose_lanes<V, 8, false, Unshuffle>(src, dst, n);
    case 16:
      return transpose_lanes<V, 16, false, Unshuffle>(src, dst, n);
    default:
      return (Unshuffle ? kPortableShuffleKernels.unshuffle : kPortableShuffleKernels.shuffle)(
          src, dst, n, itemsize);
  }
}

template <class V>
constexpr ShuffleKernels kernels_of(std::string_view name) {
  return {name, by_itemsize<V, false>, by_itemsize<V, true>, transpose_lanes<V, 8, true, false>,
          transpose_lanes<V, 8, true, true>};
}

}  // namespace nuv::codec::simd
