// Helpers for the reduction tests: building a reduction through its table,
// pinning the input's chunking, and reading results back as typed values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "dispatch_fixtures.hpp"
#include "nuv/ops/reduction/reduction.hpp"
#include "nuv/read/job.hpp"

namespace nuv::test {

namespace reduction = ops::reduction;

template <class Extra>
ArrayStorageAny reduce(const ops::common::OpDescriptor<1, Extra>& table, ArrayStorageAny input,
                       Extra extra) {
  std::array<TestOperand, 1> operands{TestOperand{std::move(input), std::nullopt}};
  return ops::common::dispatch_args(table, std::move(operands), std::move(extra));
}

inline reduction::AxesArgs axes(std::vector<std::uint64_t> list) {
  return {std::move(list)};
}

// The input seen through a node that records its reads and lends the given
// block shape and read size (Fixed tags).
inline std::pair<ArrayStorageAny, std::shared_ptr<std::vector<RegionVec>>> chunked(
    ArrayStorageAny input, std::vector<std::uint32_t> block, std::uint64_t read_size,
    std::optional<std::size_t> fail_at = std::nullopt) {
  auto node =
      std::make_shared<const CountingNode>(std::move(input), make_spec(block, read_size), fail_at);
  auto calls = node->calls();
  return {ArrayStorageAny(node), calls};
}

// A bool output is read byte by byte (vector<bool> has no contiguous data).
template <class T>
std::vector<T> typed_items(const std::vector<std::byte>& bytes) {
  if constexpr (std::is_same_v<T, bool>) {
    std::vector<bool> out;
    for (std::byte b : bytes)
      out.push_back(b != std::byte{0});
    return out;
  } else {
    return items_of<T>(bytes);
  }
}

template <class T>
std::vector<T> read_values(const storage::ArrayStorage& node) {
  storage::ReadContext ctx;
  return typed_items<T>(read_all(node, ctx));
}

template <class T>
std::vector<T> read_values(const storage::ArrayStorage& node, Region region) {
  storage::ReadContext ctx;
  return typed_items<T>(read_region(node, region, ctx));
}

template <class T>
T bits_as(std::uint64_t bits) {
  T value;
  std::memcpy(&value, &bits, sizeof(T));
  return value;
}

template <class T>
std::uint64_t bits_of(T value) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof(T));
  return bits;
}

}  // namespace nuv::test
