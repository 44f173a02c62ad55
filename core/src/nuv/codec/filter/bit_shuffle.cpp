// Bit shuffle by 8x8 bit-matrix transposes of one byte position of 8 elements.
#include "nuv/codec/filter/bit_shuffle.hpp"

#include <cstdint>

#include "nuv/codec/filter/byte_shuffle.hpp"
#include "nuv/codec/filter/filter.hpp"
#include "nuv/codec/read_context.hpp"
#include "nuv/error.hpp"

namespace nuv::codec {

static_assert(FilterImpl<BitShuffleFilter>);

namespace {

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

struct Layout {
  std::size_t itemsize;
  std::size_t groups;        // g: whole groups of 8 elements, also the bytes per plane
  std::size_t planes_bytes;  // T = 8 * g * itemsize
};

Layout layout_of(std::span<const std::byte> src, std::span<std::byte> dst, const Dtype& dtype) {
  if (src.size() != dst.size()) contract_violation("bit shuffle: source and destination differ");
  const std::size_t s = dtype.itemsize();
  const std::size_t groups = s == 0 ? 0 : src.size() / s / 8;
  return {s, groups, 8 * groups * s};
}

// `rows` holds byte position r of the 8g elements contiguously (the byte
// shuffled layout); `planes` holds its 8 bit planes of g bytes each. Both
// directions work on 8 groups at a time so that planes move as whole words.
void rows_to_planes(const std::byte* rows, std::byte* planes, std::size_t g) {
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
  for (; k < g; ++k) {
    const std::uint64_t w = transpose_bits_8x8(load_u64(rows + 8 * k));
    for (std::size_t b = 0; b < 8; ++b)
      planes[b * g + k] = static_cast<std::byte>(w >> (8 * b));
  }
}

void planes_to_rows(const std::byte* planes, std::byte* rows, std::size_t g) {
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
  for (; k < g; ++k) {
    std::uint64_t w = 0;
    for (std::size_t b = 0; b < 8; ++b) {
      w |= static_cast<std::uint64_t>(planes[b * g + k]) << (8 * b);
    }
    store_u64(rows + 8 * k, transpose_bits_8x8(w));
  }
}

}  // namespace

void BitShuffleFilter::encode(std::span<const std::byte> src, std::span<std::byte> dst,
                              const Dtype& dtype, TmpBufferPool& pool) {
  const auto [s, g, total] = layout_of(src, dst, dtype);
  if (g != 0) {
    // The planes of byte position r occupy the same 8g bytes as that
    // position's row in the byte-shuffled layout.
    auto tmp = pool.get(total, 16);
    byte_shuffle(src.first(total), tmp.span(), s);
    for (std::size_t r = 0; r < s; ++r) {
      rows_to_planes(tmp.data() + r * 8 * g, dst.data() + r * 8 * g, g);
    }
  }
  copy_bytes(dst.data() + total, src.data() + total, src.size() - total);
}

void BitShuffleFilter::decode(std::span<const std::byte> src, std::span<std::byte> dst,
                              const Dtype& dtype, TmpBufferPool& pool) {
  const auto [s, g, total] = layout_of(src, dst, dtype);
  if (g != 0) {
    auto tmp = pool.get(total, 16);
    for (std::size_t r = 0; r < s; ++r) {
      planes_to_rows(src.data() + r * 8 * g, tmp.data() + r * 8 * g, g);
    }
    byte_unshuffle(tmp.span(), dst.first(total), s);
  }
  copy_bytes(dst.data() + total, src.data() + total, src.size() - total);
}

}  // namespace nuv::codec
