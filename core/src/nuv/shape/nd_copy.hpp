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

// Strides are 64-bit, except on the side that is a decoded block buffer, whose
// byte strides are kept as 32-bit values; all variants are one algorithm.
ContiguousRun count_contiguous_trailing_axes(std::span<const std::uint64_t> extents,
                                             std::span<const std::uint64_t> src_strides,
                                             std::span<const std::uint64_t> dst_strides,
                                             std::uint64_t elem_size);
ContiguousRun count_contiguous_trailing_axes(std::span<const std::uint64_t> extents,
                                             std::span<const std::uint32_t> src_strides,
                                             std::span<const std::uint64_t> dst_strides,
                                             std::uint64_t elem_size);
ContiguousRun count_contiguous_trailing_axes(std::span<const std::uint64_t> extents,
                                             std::span<const std::uint64_t> src_strides,
                                             std::span<const std::uint32_t> dst_strides,
                                             std::uint64_t elem_size);

// Copies the box `extents` from src to dst, each addressed by its own byte
// strides (0 allowed). Contract: equal lengths, every byte inside its buffer,
// no overlap.
void nd_copy(const std::byte* src, std::byte* dst, std::span<const std::uint64_t> extents,
             std::span<const std::uint64_t> src_strides, std::span<const std::uint64_t> dst_strides,
             std::uint64_t elem_size);
// A decoded block (32-bit strides) into a caller's buffer.
void nd_copy(const std::byte* src, std::byte* dst, std::span<const std::uint64_t> extents,
             std::span<const std::uint32_t> src_strides, std::span<const std::uint64_t> dst_strides,
             std::uint64_t elem_size);
// A chunk into the buffer of one block (32-bit strides).
void nd_copy(const std::byte* src, std::byte* dst, std::span<const std::uint64_t> extents,
             std::span<const std::uint64_t> src_strides, std::span<const std::uint32_t> dst_strides,
             std::uint64_t elem_size);

}  // namespace nuv
