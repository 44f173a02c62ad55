// Copies that reverse the order of items along some axes: what a flip view
// writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace nuv {

// Item i of the `count` items of `elem_size` bytes at src lands at item
// count - 1 - i at dst. Contract: no overlap.
void reverse_items(const std::byte* src, std::byte* dst, std::uint64_t count,
                   std::uint64_t elem_size);

// nd_copy of the box `extents`, except that along each axis flagged in
// `reversed` item i of src lands at item extent - 1 - i of dst. Both pointers
// address the box's item at index 0 of their own side. Contract as nd_copy's.
void nd_copy_reversed(const std::byte* src, std::byte* dst, std::span<const std::uint64_t> extents,
                      std::span<const std::uint64_t> src_strides,
                      std::span<const std::uint64_t> dst_strides, std::span<const bool> reversed,
                      std::uint64_t elem_size);

}  // namespace nuv
