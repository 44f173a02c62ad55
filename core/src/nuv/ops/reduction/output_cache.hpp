// Reads of a reduction served from its whole output, computed once per job
// of a read context and kept (storage::ReductionOutputStore). A reduction broadcast
// into a larger tree is asked for the same regions once per chunk of that
// tree; folding the whole input again for each of them made such trees
// quadratic.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "nuv/storage/any.hpp"

namespace nuv::ops::reduction {

// What the decision needs of the node, apart from its element type.
struct CacheableReduction {
  const storage::ArrayStorage& self;
  std::uint64_t id;  // storage::ReductionOutputStore::new_node_id()
  const storage::ArrayStorageAny& input;
  std::span<const bool> reduced;
  std::span<const std::uint64_t> shape;  // of the output
  const Dtype& dtype;                    // of the output
  storage::ArraySpec spec;               // the node's
  std::uint64_t bytes_per_element;       // scratch of a whole read: output and state
  bool order_free;                       // the bits do not depend on the fold order
};

// The fold of a checked, non-empty output region into a buffer, walking the
// input in chunks of the given shape, as the node does it uncached.
using FoldRegion =
    std::function<void(storage::Region, std::span<std::byte>, std::span<const std::uint64_t>)>;

// Where a read writes: byte strides per axis of the region.
struct OutputBuffer {
  std::byte* data;
  std::span<const std::uint64_t> strides;
};

// Fills `out` with `region` cut out of the node's whole output and returns
// true when the context runs a job and that output is kept already, or is
// asked for a second time, or for half of it or more, or the parts the
// running reads will ask would read the input more than twice over if each
// were folded alone (it is then folded once, in the order the request would
// fold in, and kept). Outputs are kept in memory while the job's fit the
// memory budget, else compressed. Otherwise returns false and the caller
// folds the request itself; so too when computing the whole output fails,
// which keeps nothing and is not tried again. `whole_once`: the caller
// knows the parts would decode the input more than twice over
// (part_asked_again). Contract: the request passed the node's checks and is
// not empty; `out` holds it row-major.
bool read_through_output_cache(const CacheableReduction& node, storage::Region region,
                               const OutputBuffer& out, storage::ReadContext& ctx,
                               const FoldRegion& fold, bool whole_once = false);

// Whether `region`, a part of the output that folds in plain row-major order
// as the whole does, comes after another request, noting it, where parts
// like it would decode the input more than the whole does twice over: each
// decodes most of what the whole does (a run of a reshape above, across
// input blocks that span every run), or more than its share (strips of
// columns across blocks that span many). The whole then costs about one more
// part's decodes, and the parts after it are cut out of it. The first is
// folded alone: a read of one part (a point) asks for nothing else.
bool part_asked_again(const CacheableReduction& node, storage::Region region,
                      storage::ReadContext& ctx);

// Writes `region` (checked, not empty) from the node's output kept whole, or
// from its band where that holds the region, and returns true; false, having
// written nothing, where neither does.
bool serve_kept(const CacheableReduction& node, storage::Region region, const OutputBuffer& out,
                storage::ReadContext& ctx);

// The node's whole output, row-major, where the running job keeps it in
// memory folded as a read of `region` would fold it; null otherwise.
const std::byte* kept_in_memory(const CacheableReduction& node, storage::Region region,
                                storage::ReadContext& ctx);

}  // namespace nuv::ops::reduction
