// Walk over the equal blocks of a grid that overlap a box, keeping each
// block's overlap (offset inside the block and extent) current as it steps.
#pragma once

#include <cstdint>
#include <span>

#include "nuv/shape/dimension.hpp"
#include "nuv/shape/iter/nd.hpp"

namespace nuv {

// Visits the blocks of extent `block` (per axis, each at least 1) that overlap
// the box [start, end) row-major, last axis fastest; an empty box visits
// nothing and a box of 0 axes has one position. Block positions are grid
// indices counted from the origin, not from the box.
class BlockOverlapWalk {
 public:
  BlockOverlapWalk(std::span<const std::uint64_t> start, std::span<const std::uint64_t> end,
                   std::span<const std::uint64_t> block);

  bool next();
  const NdIter& iter() const { return iter_; }
  // Grid position of the current block.
  const DimDyn& index() const { return iter_.index(); }
  // Where the overlap begins inside the current block, and its extent.
  const DimDyn& offset() const { return offset_; }
  const DimDyn& size() const { return size_; }
  // Overlap start in the box's own coordinates (0 at `start`).
  std::uint64_t box_offset(std::size_t axis) const {
    return index()[axis] * block_[axis] + offset_[axis] - start_[axis];
  }
  // True when the overlap covers the whole block on every axis.
  bool whole() const;

 private:
  void update_axis(std::size_t k);

  DimDyn start_;
  DimDyn end_;
  DimDyn block_;
  NdIter iter_;
  DimDyn offset_;
  DimDyn size_;
};

}  // namespace nuv
