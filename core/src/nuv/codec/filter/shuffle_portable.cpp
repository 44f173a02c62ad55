// The portable shuffle kernels: 8x8 byte and bit tiles in 64-bit words.
#include <cstdint>

#include "nuv/codec/filter/byte_shuffle.hpp"
#include "nuv/codec/filter/shuffle_kernels.hpp"

namespace nuv::codec {

namespace {

// The last cols - cols8 (< 8) columns of source rows r0 to r0 + 7 as one
// tile: the word loads run on into the next source rows, whose bytes are
// dropped. Returns false, moving nothing, where they would leave the source.
[[gnu::noinline]] bool transpose_last_columns(const std::byte* src, std::byte* dst,
                                              std::size_t rows, std::size_t cols, std::size_t r0,
                                              std::size_t cols8) {
  if ((r0 + 7) * cols + cols8 + 8 > rows * cols) return false;
  std::uint64_t w[8];
#pragma GCC unroll 8
  for (std::size_t r = 0; r < 8; ++r)
    w[r] = load_u64(src + (r0 + r) * cols + cols8);
  transpose_bytes_8x8(w);
  for (std::size_t c = cols8; c < cols; ++c)
    store_u64(dst + c * rows + r0, w[c - cols8]);
  return true;
}

// dst[c * rows + r] = src[r * cols + c], in 8x8 tiles held in eight words so
// that loads and stores move eight bytes; the edges that make no whole tile
// move single bytes.
void transpose_bytes(const std::byte* src, std::byte* dst, std::size_t rows, std::size_t cols) {
  const std::size_t rows8 = rows & ~std::size_t{7};
  const std::size_t cols8 = cols & ~std::size_t{7};
  for (std::size_t r0 = 0; r0 < rows8; r0 += 8) {
    for (std::size_t c0 = 0; c0 < cols8; c0 += 8) {
      std::uint64_t w[8];
#pragma GCC unroll 8
      for (std::size_t r = 0; r < 8; ++r)
        w[r] = load_u64(src + (r0 + r) * cols + c0);
      transpose_bytes_8x8(w);
#pragma GCC unroll 8
      for (std::size_t c = 0; c < 8; ++c)
        store_u64(dst + (c0 + c) * rows + r0, w[c]);
    }
    if (cols8 == cols || transpose_last_columns(src, dst, rows, cols, r0, cols8)) continue;
    transpose_bytes_plain(src + r0 * cols + cols8, cols, dst + cols8 * rows + r0, rows, 8,
                          cols - cols8);
  }
  transpose_bytes_plain(src + rows8 * cols, cols, dst + rows8, rows, rows - rows8, cols);
}

// A plain loop over a constant item size, for the sizes and directions where
// compilers vectorise it (GCC at -O3: 2 and 4 bytes, and restoring 8).
template <std::size_t S, bool Unshuffle>
void shuffle_fixed(const std::byte* __restrict src, std::byte* __restrict dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < S; ++j) {
      if constexpr (Unshuffle) {
        dst[i * S + j] = src[j * n + i];
      } else {
        dst[j * n + i] = src[i * S + j];
      }
    }
  }
}

// Elements are the rows of the tiles when shuffling and the columns when restoring.
void shuffle_portable(const std::byte* src, std::byte* dst, std::size_t n, std::size_t itemsize) {
  if (itemsize == 2) return shuffle_fixed<2, false>(src, dst, n);
  if (itemsize == 4) return shuffle_fixed<4, false>(src, dst, n);
  transpose_bytes(src, dst, n, itemsize);
}

void unshuffle_portable(const std::byte* src, std::byte* dst, std::size_t n, std::size_t itemsize) {
  if (itemsize == 2) return shuffle_fixed<2, true>(src, dst, n);
  if (itemsize == 4) return shuffle_fixed<4, true>(src, dst, n);
  if (itemsize == 8) return shuffle_fixed<8, true>(src, dst, n);
  transpose_bytes(src, dst, itemsize, n);
}

// Row t of the matrix is byte t of the word, column b is bit b of that byte;
// afterwards bit t of byte b holds what bit b of byte t held.
std::uint64_t transpose_bits_8x8(std::uint64_t x) {
  std::uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
  x ^= t ^ (t << 7);
  t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
  x ^= t ^ (t << 14);
  t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
  x ^= t ^ (t << 28);
  return x;
}

// Both directions work on 8 groups at a time so that planes move as whole words.
void rows_to_planes_portable(const std::byte* rows, std::byte* planes, std::size_t g) {
  std::size_t k = 0;
  for (; k + 8 <= g; k += 8) {
    std::uint64_t w[8];
#pragma GCC unroll 8
    for (std::size_t i = 0; i < 8; ++i)
      w[i] = transpose_bits_8x8(load_u64(rows + 8 * (k + i)));
    transpose_bytes_8x8(w);
#pragma GCC unroll 8
    for (std::size_t b = 0; b < 8; ++b)
      store_u64(planes + b * g + k, w[b]);
  }
  rows_to_planes_from(rows, planes, g, k);
}

void planes_to_rows_portable(const std::byte* planes, std::byte* rows, std::size_t g) {
  std::size_t k = 0;
  for (; k + 8 <= g; k += 8) {
    std::uint64_t w[8];
#pragma GCC unroll 8
    for (std::size_t b = 0; b < 8; ++b)
      w[b] = load_u64(planes + b * g + k);
    transpose_bytes_8x8(w);
#pragma GCC unroll 8
    for (std::size_t i = 0; i < 8; ++i)
      store_u64(rows + 8 * (k + i), transpose_bits_8x8(w[i]));
  }
  planes_to_rows_from(planes, rows, g, k);
}

}  // namespace

void transpose_bytes_plain(const std::byte* src, std::size_t src_stride, std::byte* dst,
                           std::size_t dst_stride, std::size_t rows, std::size_t cols) {
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < cols; ++c)
      dst[c * dst_stride + r] = src[r * src_stride + c];
  }
}

void rows_to_planes_from(const std::byte* rows, std::byte* planes, std::size_t g,
                         std::size_t first) {
  for (std::size_t k = first; k < g; ++k) {
    const std::uint64_t w = transpose_bits_8x8(load_u64(rows + 8 * k));
    for (std::size_t b = 0; b < 8; ++b)
      planes[b * g + k] = static_cast<std::byte>(w >> (8 * b));
  }
}

void planes_to_rows_from(const std::byte* planes, std::byte* rows, std::size_t g,
                         std::size_t first) {
  for (std::size_t k = first; k < g; ++k) {
    std::uint64_t w = 0;
    for (std::size_t b = 0; b < 8; ++b)
      w |= static_cast<std::uint64_t>(planes[b * g + k]) << (8 * b);
    store_u64(rows + 8 * k, transpose_bits_8x8(w));
  }
}

const ShuffleKernels kPortableShuffleKernels = {"portable", shuffle_portable, unshuffle_portable,
                                                rows_to_planes_portable, planes_to_rows_portable};

}  // namespace nuv::codec
