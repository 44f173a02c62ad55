// Bit shuffle: a byte shuffle, then each byte position split into its bit planes.
#include "nuv/codec/filter/bit_shuffle.hpp"

#include "nuv/codec/decode_context.hpp"
#include "nuv/codec/filter/byte_shuffle.hpp"
#include "nuv/codec/filter/filter.hpp"
#include "nuv/error.hpp"

namespace nuv::codec {

static_assert(FilterImpl<BitShuffleFilter>);

namespace {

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

}  // namespace

void BitShuffleFilter::encode(std::span<const std::byte> src, std::span<std::byte> dst,
                              const Dtype& dtype, TmpBufferPool& pool,
                              const ShuffleKernels& kernels) {
  const auto [s, g, total] = layout_of(src, dst, dtype);
  if (g != 0) {
    // The planes of byte position r occupy the same 8g bytes as that
    // position's row in the byte-shuffled layout.
    auto tmp = pool.get(total, 16);
    byte_shuffle(src.first(total), tmp.span(), s, kernels);
    for (std::size_t r = 0; r < s; ++r) {
      kernels.rows_to_planes(tmp.data() + r * 8 * g, dst.data() + r * 8 * g, g);
    }
  }
  copy_bytes(dst.data() + total, src.data() + total, src.size() - total);
}

void BitShuffleFilter::decode(std::span<const std::byte> src, std::span<std::byte> dst,
                              const Dtype& dtype, TmpBufferPool& pool,
                              const ShuffleKernels& kernels) {
  const auto [s, g, total] = layout_of(src, dst, dtype);
  if (g != 0) {
    auto tmp = pool.get(total, 16);
    for (std::size_t r = 0; r < s; ++r) {
      kernels.planes_to_rows(src.data() + r * 8 * g, tmp.data() + r * 8 * g, g);
    }
    byte_unshuffle(tmp.span(), dst.first(total), s, kernels);
  }
  copy_bytes(dst.data() + total, src.data() + total, src.size() - total);
}

}  // namespace nuv::codec
