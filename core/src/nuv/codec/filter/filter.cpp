// Dispatch from the filter enumeration to its implementation.
#include "nuv/codec/filter/filter.hpp"

#include <fmt/format.h>

#include "nuv/codec/filter/bit_shuffle.hpp"
#include "nuv/codec/filter/byte_shuffle.hpp"
#include "nuv/error.hpp"

namespace nuv::codec {

namespace {
[[noreturn]] void unknown_filter(Filter filter) {
  contract_violation(fmt::format("unknown filter {}", static_cast<unsigned>(filter)));
}
}  // namespace

std::string_view filter_name(Filter filter) {
  switch (filter) {
    case Filter::ByteShuffle:
      return "ByteShuffle";
    case Filter::BitShuffle:
      return "BitShuffle";
  }
  unknown_filter(filter);
}

void filter_encode(Filter filter, std::span<const std::byte> src, std::span<std::byte> dst,
                   const Dtype& dtype, TmpBufferPool& pool, const ShuffleKernels& kernels) {
  switch (filter) {
    case Filter::ByteShuffle:
      return byte_shuffle(src, dst, dtype.itemsize(), kernels);
    case Filter::BitShuffle:
      return BitShuffleFilter::encode(src, dst, dtype, pool, kernels);
  }
  unknown_filter(filter);
}

void filter_decode(Filter filter, std::span<const std::byte> src, std::span<std::byte> dst,
                   const Dtype& dtype, TmpBufferPool& pool, const ShuffleKernels& kernels) {
  switch (filter) {
    case Filter::ByteShuffle:
      return byte_unshuffle(src, dst, dtype.itemsize(), kernels);
    case Filter::BitShuffle:
      return BitShuffleFilter::decode(src, dst, dtype, pool, kernels);
  }
  unknown_filter(filter);
}

}  // namespace nuv::codec
