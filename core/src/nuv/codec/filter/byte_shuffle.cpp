// Byte shuffle: the length checks and item sizes the kernels leave to their callers.
#include "nuv/codec/filter/byte_shuffle.hpp"

#include "nuv/error.hpp"

namespace nuv::codec {

namespace {

template <bool Unshuffle>
void shuffle(std::span<const std::byte> src, std::span<std::byte> dst, std::size_t itemsize,
             const ShuffleKernels& kernels) {
  if (src.size() != dst.size()) contract_violation("byte shuffle: source and destination differ");
  // A zero item size gives n = 0 instead of a division by zero, and the tail copy then moves the
  // whole input.
  const std::size_t n = itemsize == 0 ? 0 : src.size() / itemsize;
  const std::size_t whole = n * itemsize;
  // Single-byte items have only one byte position, so their shuffled order is the input order.
  if (n == 0 || itemsize == 1) {
    copy_bytes(dst.data(), src.data(), whole);
  } else if constexpr (Unshuffle) {
    kernels.unshuffle(src.data(), dst.data(), n, itemsize);
  } else {
    kernels.shuffle(src.data(), dst.data(), n, itemsize);
  }
  // A partial last item keeps its offset in both directions: 10 bytes of 4-byte items give whole =
  // 8, and bytes 8 and 9 are copied as they are.
  copy_bytes(dst.data() + whole, src.data() + whole, src.size() - whole);
}

}  // namespace

void byte_shuffle(std::span<const std::byte> src, std::span<std::byte> dst, std::size_t itemsize,
                  const ShuffleKernels& kernels) {
  shuffle<false>(src, dst, itemsize, kernels);
}

void byte_unshuffle(std::span<const std::byte> src, std::span<std::byte> dst, std::size_t itemsize,
                    const ShuffleKernels& kernels) {
  shuffle<true>(src, dst, itemsize, kernels);
}

}  // namespace nuv::codec
