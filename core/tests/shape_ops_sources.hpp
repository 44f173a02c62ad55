// Sources for the shape-operation tests: plain int32 iota arrays and nodes
// with a pinned block layout that record their reads.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "shape_ops_fixtures.hpp"

namespace nuv::test {

using U64s = std::vector<std::uint64_t>;
using U32s = std::vector<std::uint32_t>;
using Tags = std::vector<storage::BlockShapeTag>;
// A slice bound that may be left out.
using Opt = std::optional<std::int64_t>;

inline ArrayStorageAny iota(const U64s& shape) {
  return plain_from(iota_values<std::int32_t>(shape), shape);
}

struct Recorded {
  ArrayStorageAny any;
  std::shared_ptr<std::vector<RegionVec>> calls;
};

// An iota source with the given block layout (codec block size 77), recording
// its reads; `fail_at` makes that read call fail.
inline Recorded recorded(const U64s& shape, const U32s& block, const Tags& tags,
                         std::optional<std::size_t> fail_at = std::nullopt) {
  storage::BlockLayout layout;
  layout.block_shape = BlockShape(std::span<const std::uint32_t>(block));
  layout.block_shape_tag = storage::BlockShapeTags(std::span<const storage::BlockShapeTag>(tags));
  auto node = std::make_shared<CountingNode>(
      iota(shape), storage::ArraySpecOwned(storage::CodecSpec{77, 4096, {}}, layout), fail_at);
  auto calls = node->calls();
  return {ArrayStorageAny(node), calls};
}

inline U32s block_of(const storage::ArrayStorage& node) {
  auto b = node.spec().block_shape();
  return {b.begin(), b.end()};
}
inline Tags tags_of(const storage::ArrayStorage& node) {
  auto t = node.spec().block_shape_tag();
  return {t.begin(), t.end()};
}
inline U64s shape_of(const storage::ArrayStorage& node) {
  return {node.shape().begin(), node.shape().end()};
}

}  // namespace nuv::test
