// Fixed-capacity inline vector: every per-axis list lives here, never on the heap.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>

#include <fmt/format.h>

#include "nuv/error.hpp"

namespace nuv {

// Stores up to N items in place, with a length that says how many slots are live. Adding through
// push_back, extend or a growing resize ends here when the capacity is exceeded, while insert and
// pop_back report their own violations. Indexing and back() check nothing: the caller keeps the
// index below size() and the vector non-empty.
[[noreturn]] void arrayvec_extend_panic() noexcept;

template <class T, std::size_t N>
class ArrayVec {
  // A larger N would let len_ wrap from 255 to 0.
  static_assert(N <= 255, "ArrayVec length is 8 bits");

 public:
  using value_type = T;

  constexpr ArrayVec() = default;
  ArrayVec(std::initializer_list<T> items) {
    extend(std::span<const T>(items.begin(), items.size()));
  }
  explicit ArrayVec(std::span<const T> items) { extend(items); }

  static constexpr std::size_t capacity() { return N; }
  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }

  T* data() { return items_.data(); }
  const T* data() const { return items_.data(); }
  T* begin() { return items_.data(); }
  T* end() { return items_.data() + len_; }
  const T* begin() const { return items_.data(); }
  const T* end() const { return items_.data() + len_; }
  T& operator[](std::size_t i) { return items_[i]; }
  const T& operator[](std::size_t i) const { return items_[i]; }
  T& back() { return items_[len_ - 1]; }
  const T& back() const { return items_[len_ - 1]; }

  std::span<T> span() { return {items_.data(), len_}; }
  std::span<const T> span() const { return {items_.data(), len_}; }
  operator std::span<const T>() const { return span(); }

  void push_back(const T& value) {
    if (len_ >= N) arrayvec_extend_panic();
    items_[len_++] = value;
  }
  template <class Range>
  void extend(const Range& items) {
    for (const auto& item : items)
      push_back(static_cast<T>(item));
  }
  void insert(std::size_t index, const T& value) {
    if (len_ >= N) contract_violation("assertion failed: len < self.capacity()");
    if (index > len_) {
      contract_violation(fmt::format(
          "ArrayVec::insert: index {} is out of bounds in vector of length {}", index, len_));
    }
    // Shifts from the back so that no item is overwritten before it has moved: inserting x at 1
    // into [a, b, c] moves c to slot 3, b to slot 2, then writes x. `value` must not refer to an
    // item at or after `index`, as the shift comes before the copy.
    std::move_backward(items_.begin() + index, items_.begin() + len_, items_.begin() + len_ + 1);
    items_[index] = value;
    ++len_;
  }
  void pop_back() {
    // A wrapped 8-bit length would expose 255 slots.
    if (len_ == 0) contract_violation("ArrayVec::pop_back: vector is empty");
    --len_;
  }
  // Slots keep their old values and no destructor runs; the items are merely no longer counted.
  void clear() { len_ = 0; }
  // Sets the length; new slots are value-initialised.
  void resize(std::size_t n, const T& fill = T{}) {
    if (n > N) arrayvec_extend_panic();
    // Growing from 2 to 4 writes slots 2 and 3, replacing what an earlier, longer content left
    // there. Shrinking skips the loop.
    for (std::size_t i = len_; i < n; ++i)
      items_[i] = fill;
    len_ = static_cast<std::uint8_t>(n);
  }

  friend bool operator==(const ArrayVec& a, const ArrayVec& b) {
    // Compares live items only, so leftovers past the length do not count, and different lengths
    // are unequal.
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  std::uint8_t len_ = 0;
  std::array<T, N> items_{};
};

// "[2, 3]" with each item in its debug form; `item` formats one item.
template <class Range, class Format>
std::string debug_list(const Range& items, Format item) {
  std::string out = "[";
  bool first = true;
  for (const auto& v : items) {
    if (!first) out += ", ";
    first = false;
    out += item(v);
  }
  out += "]";
  return out;
}

template <class Range>
std::string debug_list(const Range& items) {
  // Items print as plain "{}", so strings come out unquoted; an empty range gives "[]".
  return debug_list(items, [](const auto& v) { return fmt::format("{}", v); });
}

}  // namespace nuv
