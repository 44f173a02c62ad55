// The strided n-dimensional copy every layout change goes through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace nuv {

// Number of trailing axes contiguous in both buffers, and the byte run they form.
struct ContiguousRun {
  std::size_t axes;
  std::uint64_t bytes;
};
ContiguousRun count_contiguous_trailing_axes(std::span<const std::uint64_t> extents,
                                             std::span<const std::uint64_t> src_strides,
                                             std::span<const std::uint64_t> dst_strides,
                                             std::uint64_t elem_size);

// Copies the box `extents` from src to dst, each addressed by its own byte
// strides (0 allowed). Contract: equal lengths, every byte inside its buffer,
// no overlap.
void nd_copy(const std::byte* src, std::byte* dst, std::span<const std::uint64_t> extents,
             std::span<const std::uint64_t> src_strides, std::span<const std::uint64_t> dst_strides,
             std::uint64_t elem_size);

}  // namespace nuv
