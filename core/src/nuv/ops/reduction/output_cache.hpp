// Reads of a reduction served from its whole output, computed once per read
// context. A reduction broadcast into a larger tree is asked for the same
// small regions once per chunk of that tree; folding the whole input again
// for each of them made such trees quadratic.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "nuv/storage/any.hpp"

namespace nuv::ops::reduction {

// What the decision needs of the node, apart from its element type.
struct CacheableReduction {
  std::uint64_t id;  // codec::NodeOutputCache::new_node_id()
  const storage::ArrayStorageAny& input;
  std::span<const bool> reduced;
  std::span<const std::uint64_t> shape;  // of the output
  std::uint64_t itemsize;                // of the output
  std::uint64_t bytes_per_element;       // scratch of a whole read: output and state
};

// The fold of an output region into a buffer, as the node does it uncached.
using FoldRegion = std::function<void(storage::Region, std::span<std::byte>)>;

// Fills `out` with `region` cut out of the node's whole output and returns
// true, when the context runs a job, that output is small, larger than the request, folded in the
// same order per element as the request would be, and either kept already
// or asked for a second time (it is then folded once and kept). Otherwise
// returns false and the caller folds the request itself; so too when folding
// the whole output fails, which keeps nothing. Contract: the request passed the node's checks and
// is not empty.
bool read_through_output_cache(const CacheableReduction& node, storage::Region region,
                               std::span<std::byte> out, storage::ReadContext& ctx,
                               const FoldRegion& fold);

}  // namespace nuv::ops::reduction
