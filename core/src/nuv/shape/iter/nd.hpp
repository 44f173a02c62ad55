// Row-major position counter over a box of indices, last axis fastest.
#pragma once

#include <cstdint>
#include <span>

#include "nuv/shape/dimension.hpp"

namespace nuv {

class NdIter {
 public:
  NdIter(std::span<const std::uint64_t> begin, std::span<const std::uint64_t> end);

  // Steps to the next position; false once every position was handed out.
  // After a true return, index() is the current position and moved_axis() the
  // axis that advanced (-1 on the first step); every later axis was reset.
  bool next();
  const DimDyn& index() const { return index_; }
  int moved_axis() const { return moved_axis_; }
  const DimDyn& begin() const { return begin_; }
  const DimDyn& end() const { return end_; }
  bool is_in_progress() const { return remaining_ > 0; }
  // Positions of the box (1 for 0 axes); contract: below 2^63.
  std::uint64_t count() const;

 private:
  DimDyn begin_;
  DimDyn end_;
  DimDyn index_;
  std::int64_t remaining_;
  int moved_axis_ = -1;
};

// Keeps start + sum((index_k - begin_k) * stride_k) current as the walk steps
// (wrapping 64-bit arithmetic).
class NdIterStridesOffset {
 public:
  NdIterStridesOffset(std::span<const std::uint64_t> strides, std::uint64_t start)
      : strides_(strides), offset_(start) {}
  void update(const NdIter& it);
  std::uint64_t offset() const { return offset_; }

 private:
  DimDyn strides_;
  std::uint64_t offset_;
};

}  // namespace nuv
