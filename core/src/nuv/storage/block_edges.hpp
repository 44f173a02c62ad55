// Whether a region lies on the edges of a block grid, for reads that take
// whole blocks only where no two of their parts share one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "nuv/storage/core.hpp"

namespace nuv::storage {

// Whether `region` of an array of `shape` begins and ends on the edges of
// blocks of `block` (or at the array's end) along every axis, the grid moved
// by `shift` (none where empty). Contract: `block` holds no 0.
inline bool on_block_edges(Region region, std::span<const std::uint64_t> block,
                           std::span<const std::uint64_t> shape,
                           std::span<const std::uint64_t> shift = {}) {
  for (std::size_t k = 0; k < region.size(); ++k) {
    const std::uint64_t s = shift.empty() ? 0 : shift[k];
    if ((region[k].start + s) % block[k] != 0) return false;
    if ((region[k].end + s) % block[k] != 0 && region[k].end != shape[k]) return false;
  }
  return true;
}

}  // namespace nuv::storage
