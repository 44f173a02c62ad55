// Row-major position counter over a box of indices, last axis fastest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

#include "nuv/dimension.hpp"
#include "nuv/error.hpp"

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

// Loads one element of T at each position of a walk whose running offset is
// an element address (the reductions read their input buffers this way).
// Every reader but the bool one is called exactly once per position; the bool
// reader yields false once the walk is exhausted and reads the lowest bit.
template <class T>
class NdElementReader {
 public:
  NdElementReader(std::span<const std::uint64_t> begin, std::span<const std::uint64_t> end,
                  std::span<const std::uint64_t> strides, const std::byte* base)
      : iter_(begin, end), address_(strides, reinterpret_cast<std::uintptr_t>(base)) {}

  T next() {
    if (!iter_.next()) {
      if constexpr (std::is_same_v<T, bool>) {
        return false;
      } else {
        contract_violation("assertion failed: self.is_in_progress()");
      }
    }
    address_.update(iter_);
    const auto* p = reinterpret_cast<const std::byte*>(address_.offset());
    if constexpr (std::is_same_v<T, bool>) {
      return (std::to_integer<unsigned>(*p) & 1u) != 0;
    } else {
      T value;
      std::memcpy(&value, p, sizeof(T));
      return value;
    }
  }
  const NdIter& iter() const { return iter_; }

 private:
  NdIter iter_;
  NdIterStridesOffset address_;
};

}  // namespace nuv
