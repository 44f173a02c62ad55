// Bit shuffle: groups the bits of all elements by byte position and bit position.
#pragma once

#include <cstddef>
#include <span>

#include "nuv/codec/filter/shuffle_kernels.hpp"
#include "nuv/dtype.hpp"

namespace nuv::codec {

class TmpBufferPool;

// For g = n / 8 groups of 8 elements, output plane p = 8r + b (g bytes) holds
// bit b of byte r of each of the first 8g elements: bit t of plane byte k is
// bit b of byte r of element 8k + t. The remaining bytes are copied unchanged.
struct BitShuffleFilter {
  static void encode(std::span<const std::byte> src, std::span<std::byte> dst, const Dtype& dtype,
                     TmpBufferPool& pool, const ShuffleKernels& kernels = shuffle_kernels());
  static void decode(std::span<const std::byte> src, std::span<std::byte> dst, const Dtype& dtype,
                     TmpBufferPool& pool, const ShuffleKernels& kernels = shuffle_kernels());
};

}  // namespace nuv::codec
