// Overflow-checked arithmetic for every size that comes from outside.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "nuv/error.hpp"

namespace nuv {

inline std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

inline std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// The same at 2^64 - 1 past the range, for sizes that only meet a bound.
inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return checked_mul(a, b).value_or(UINT64_MAX);
}

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return checked_add(a, b).value_or(UINT64_MAX);
}

// The product of the numbers, or nothing at the first overflow (a later zero
// does not rescue it). The product of no numbers is 1.
template <class Range>
std::optional<std::uint64_t> try_product(const Range& values) {
  std::uint64_t product = 1;
  for (auto v : values) {
    auto next = checked_mul(product, static_cast<std::uint64_t>(v));
    if (!next) return std::nullopt;
    product = *next;
  }
  return product;
}

// Like try_product, but an overflow is an InvalidArgument error naming `what`.
template <class Range>
std::uint64_t product_or_raise(const Range& values, std::string_view what) {
  auto p = try_product(values);
  if (!p) raise(ErrorKind::InvalidArgument, "{} overflows 64 bits", what);
  return *p;
}

inline std::uint64_t mul_or_raise(std::uint64_t a, std::uint64_t b, std::string_view what) {
  auto p = checked_mul(a, b);
  if (!p) raise(ErrorKind::InvalidArgument, "{} overflows 64 bits", what);
  return *p;
}

inline std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

// Block span of one axis: the blocks of extent b that the range start..end touches.
struct BlockSpan {
  std::uint64_t first;
  std::uint64_t end;
};
inline BlockSpan block_span(std::uint64_t start, std::uint64_t end, std::uint64_t b) {
  const std::uint64_t first = start / b;
  return {first, start == end ? first : ceil_div(end, b)};
}

}  // namespace nuv
