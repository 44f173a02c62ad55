// Block overlap walk: per-axis overlap bookkeeping as the position steps.
#include "nuv/shape/iter/block.hpp"

#include <algorithm>

#include "nuv/error.hpp"
#include "nuv/util/checked.hpp"

namespace nuv {

namespace {
DimDyn first_blocks(std::span<const std::uint64_t> start, std::span<const std::uint64_t> end,
                    std::span<const std::uint64_t> block) {
  if (start.size() != end.size() || end.size() != block.size()) {
    contract_violation("BlockOverlapWalk: start, end and block differ in length");
  }
  DimDyn first;
  for (std::size_t k = 0; k < start.size(); ++k) {
    if (block[k] == 0 || start[k] > end[k]) contract_violation("BlockOverlapWalk: invalid box");
    first.push_back(block_span(start[k], end[k], block[k]).first);
  }
  return first;
}

DimDyn stop_blocks(std::span<const std::uint64_t> start, std::span<const std::uint64_t> end,
                   std::span<const std::uint64_t> block) {
  DimDyn stop;
  for (std::size_t k = 0; k < start.size(); ++k) {
    stop.push_back(block_span(start[k], end[k], block[k]).end);
  }
  return stop;
}
}  // namespace

BlockOverlapWalk::BlockOverlapWalk(std::span<const std::uint64_t> start,
                                   std::span<const std::uint64_t> end,
                                   std::span<const std::uint64_t> block)
    : start_(make_dim(start)),
      end_(make_dim(end)),
      block_(make_dim(block)),
      iter_(first_blocks(start, end, block).span(), stop_blocks(start, end, block).span()) {
  offset_.resize(start_.size());
  size_.resize(start_.size());
}

bool BlockOverlapWalk::next() {
  if (!iter_.next()) return false;
  // Only the axis that stepped and the axes after it (which rolled back to
  // their first block) have a new overlap.
  const int moved = iter_.moved_axis();
  for (std::size_t k = moved < 0 ? 0 : static_cast<std::size_t>(moved); k < start_.size(); ++k) {
    update_axis(k);
  }
  return true;
}

void BlockOverlapWalk::update_axis(std::size_t k) {
  const std::uint64_t b = block_[k];
  const std::uint64_t i = iter_.index()[k];
  // The first block starts mid-block; the block holding `end` stops early;
  // both can be the same block.
  const std::uint64_t lo = i == iter_.begin()[k] ? start_[k] % b : 0;
  // i * b < end for every visited block, so this cannot wrap.
  const std::uint64_t hi = std::min(end_[k] - i * b, b);
  offset_[k] = lo;
  size_[k] = hi - lo;
}

bool BlockOverlapWalk::whole() const {
  for (std::size_t k = 0; k < start_.size(); ++k) {
    if (offset_[k] != 0 || size_[k] != block_[k]) return false;
  }
  return true;
}

}  // namespace nuv
