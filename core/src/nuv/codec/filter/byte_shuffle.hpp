// Byte shuffle: groups the bytes of all elements by their position in the element.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "nuv/codec/filter/shuffle_kernels.hpp"

namespace nuv::codec {

static_assert(std::endian::native == std::endian::little, "blocks are stored little-endian");

// Output byte j*n + i = input byte i*s + j for the n = len / s whole elements;
// bytes past the last whole element are copied unchanged.
void byte_shuffle(std::span<const std::byte> src, std::span<std::byte> dst, std::size_t itemsize,
                  const ShuffleKernels& kernels = shuffle_kernels());
// The inverse of byte_shuffle.
void byte_unshuffle(std::span<const std::byte> src, std::span<std::byte> dst, std::size_t itemsize,
                    const ShuffleKernels& kernels = shuffle_kernels());

// memcpy that accepts the null data pointers of empty spans.
inline void copy_bytes(std::byte* dst, const std::byte* src, std::size_t n) {
  if (n != 0) std::memcpy(dst, src, n);
}

inline std::uint64_t load_u64(const std::byte* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store_u64(std::byte* p, std::uint64_t v) {
  std::memcpy(p, &v, sizeof v);
}

// Transposes the 8x8 byte matrix whose row r is w[r] (byte c = column c):
// afterwards byte c of w[r] holds what byte r of w[c] held.
[[gnu::always_inline]] inline void transpose_bytes_8x8(std::uint64_t (&w)[8]) {
  auto swap = [](std::uint64_t& a, std::uint64_t& b, int shift, std::uint64_t mask) {
    const std::uint64_t t = ((a >> shift) ^ b) & mask;
    b ^= t;
    a ^= t << shift;
  };
  constexpr std::uint64_t m8 = 0x00FF00FF00FF00FFull;
  constexpr std::uint64_t m16 = 0x0000FFFF0000FFFFull;
  constexpr std::uint64_t m32 = 0x00000000FFFFFFFFull;
  swap(w[0], w[1], 8, m8);
  swap(w[2], w[3], 8, m8);
  swap(w[4], w[5], 8, m8);
  swap(w[6], w[7], 8, m8);
  swap(w[0], w[2], 16, m16);
  swap(w[1], w[3], 16, m16);
  swap(w[4], w[6], 16, m16);
  swap(w[5], w[7], 16, m16);
  swap(w[0], w[4], 32, m32);
  swap(w[1], w[5], 32, m32);
  swap(w[2], w[6], 32, m32);
  swap(w[3], w[7], 32, m32);
}

}  // namespace nuv::codec
