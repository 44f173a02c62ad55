// Byte shuffle: 8x8 byte tiles in 64-bit words, a plain loop for two-byte items.
#include "nuv/codec/filter/byte_shuffle.hpp"

#include "nuv/error.hpp"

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
    for (std::size_t c = cols8; c < cols; ++c) {
      for (std::size_t r = r0; r < r0 + 8; ++r)
        dst[c * rows + r] = src[r * cols + c];
    }
  }
  for (std::size_t r = rows8; r < rows; ++r) {
    for (std::size_t c = 0; c < cols; ++c)
      dst[c * rows + r] = src[r * cols + c];
  }
}

// Two-byte items: a plain loop over a constant size, which compilers vectorise.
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

template <bool Unshuffle>
void shuffle(std::span<const std::byte> src, std::span<std::byte> dst, std::size_t itemsize) {
  if (src.size() != dst.size()) contract_violation("byte shuffle: source and destination differ");
  const std::size_t n = itemsize == 0 ? 0 : src.size() / itemsize;
  const std::size_t whole = n * itemsize;
  switch (n == 0 ? 1 : itemsize) {
    case 1:
      copy_bytes(dst.data(), src.data(), whole);
      break;
    case 2:
      shuffle_fixed<2, Unshuffle>(src.data(), dst.data(), n);
      break;
    default:
      // Elements are the rows when shuffling and the columns when restoring.
      if constexpr (Unshuffle) {
        transpose_bytes(src.data(), dst.data(), itemsize, n);
      } else {
        transpose_bytes(src.data(), dst.data(), n, itemsize);
      }
      break;
  }
  copy_bytes(dst.data() + whole, src.data() + whole, src.size() - whole);
}

}  // namespace

void byte_shuffle(std::span<const std::byte> src, std::span<std::byte> dst, std::size_t itemsize) {
  shuffle<false>(src, dst, itemsize);
}

void byte_unshuffle(std::span<const std::byte> src, std::span<std::byte> dst,
                    std::size_t itemsize) {
  shuffle<true>(src, dst, itemsize);
}

}  // namespace nuv::codec
