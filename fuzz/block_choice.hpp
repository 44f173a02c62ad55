// Reads a block's element type, element count and filter chain from the front of a fuzz input.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "nuv/codec/zstd.hpp"
#include "nuv/dtype.hpp"

namespace nuv::fuzz {

struct BlockChoice {
  Dtype dtype;
  std::size_t count;  // elements in the block
  codec::FilterList filters;
  std::uint32_t level;
};

inline constexpr std::size_t kChoiceBytes = 5;

// Byte 0 (and 1): a scalar kind, or an item size of 1 to 600 bytes; byte 2:
// the level and the element count; bytes 3 and 4: the number of filters and
// which ones. Blocks stay below 64 KiB so runs stay fast.
inline BlockChoice choose_block(std::span<const std::uint8_t, kChoiceBytes> in) {
  Dtype dtype = Dtype::scalar(DtypeScalarKind::U8);
  if (in[0] % 2 == 0) {
    dtype = Dtype::scalar(static_cast<DtypeScalarKind>((in[0] / 2) % kScalarKindCount));
  } else {
    const unsigned itemsize = 1 + ((in[0] >> 1) | (unsigned{in[1]} << 7)) % 600;
    const std::array<std::uint16_t, 1> shape{static_cast<std::uint16_t>(itemsize)};
    dtype.set_shape(shape);
  }
  codec::FilterList filters;
  for (unsigned i = 0; i < in[3] % 5u; ++i) {
    filters.push_back((in[4] >> i) & 1 ? codec::Filter::BitShuffle : codec::Filter::ByteShuffle);
  }
  return {dtype, std::size_t{in[2]} % 100, filters, in[2] % 20u};
}

}  // namespace nuv::fuzz
