// Reductions over views that remap positions (reshapes, stacks, joins,
// repeats, tiles, rolls, broadcasts and their compositions), read in the
// sources' own block order. A walk of the view in chunks of its own shape
// cuts across its sources' blocks and decodes each many times; here each
// source is read once, block after block, and every element goes straight to
// the accumulator of its output element. The walk keeps the fold order of a
// row-major walk over the reduced axes: along the one source axis a reduced
// position moves on, later positions never lie in earlier blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "nuv/storage/any.hpp"
#include "nuv/storage/index_map.hpp"

namespace nuv::read {

using storage::FoldLine;

class SourceOrderFold {
 public:
  // A plan for folding the checked output `region` of a reduction of `input`
  // over the `reduced` axes, each output element in row-major order of its
  // reduced positions; nothing when no view below `input` remaps positions
  // (unless `rewritten`: `input` is a tree rewritten for the read, which
  // reads its sources best in their own order whatever the views do), or no
  // walk of its sources keeps that order.
  static std::optional<SourceOrderFold> plan(const storage::ArrayStorageAny& input,
                                             std::span<const bool> reduced, storage::Region region,
                                             bool rewritten = false);

  // Reads the sources, each in its own block order through one buffer, and
  // hands `fold` every line: every slot meets its elements in order of
  // position, each exactly once.
  void run(storage::ReadContext& ctx, const storage::LineFold& fold) const;

  // The most blocks run() decodes: each nest reads its source once, so
  // twice the blocks of the compressed leaves under each nest's source (at
  // the edges of its walk's chunks a block is read again), summed over the
  // nests. Nothing where a source reads anything but compressed leaves and
  // single values through element-wise nodes (a nested reduction reads
  // sources of its own, a view left below reads its leaf once per chunk).
  std::optional<std::uint64_t> most_decodes() const;

  std::size_t nests() const { return nests_.size(); }

 private:
  struct Loop {
    std::uint64_t extent;
    int axis;  // of the source; -1: the loop does not move in it
    std::int64_t step;
    std::int64_t slot_step;
    std::uint64_t position_step;
    // What the loops after it on the same axis add to the position, at
    // least and at most.
    std::int64_t rest_low = 0;
    std::int64_t rest_high = 0;
  };
  struct Nest {
    const storage::ArrayStorageAny* source;
    storage::SignedDim start;
    std::uint64_t slot = 0;
    std::uint64_t position = 0;
    std::vector<Loop> loops;  // outermost first
    storage::RegionVec footprint;
    // The output elements it folds into, a box in the output's coordinates.
    DimDyn kept_low, kept_high;
  };
  // Reads of one nest, or of one iteration of its outermost loop, that fold
  // one element into each of the same output elements: taken chunk by chunk
  // across them, each output element meets them in order all the same.
  struct Member {
    const Nest* nest;
    storage::SignedDim shift;  // of its chunks from the first member's
  };
  struct Sweep {
    storage::RegionVec footprint;  // of the first member
    std::vector<Member> members;   // in order of fold position
  };
  // Loops that walk alike, wherever they start.
  static bool same_loops(const Loop& a, const Loop& b);
  void fold_chunk(const Nest& nest, storage::Region chunk, const std::byte* data,
                  const storage::LineFold& fold) const;
  // Sweeps that group the nests folding into the same output elements (the
  // years of each month of a reshaped stack, taken as nests or as the
  // iterations of a nest's outermost loop), where their reads lie in blocks
  // of their own and groups share no output element: run() then takes each
  // chunk across a group, so the output under it stays in cache and what the
  // source reads for every member (a climatology under an anomaly) is still
  // at hand. Nothing where no group holds two members.
  std::optional<std::vector<Sweep>> sweeps() const;

  std::vector<Nest> nests_;
  bool part_ = false;  // of the output
  // A part the reader comes back to after sweeping the rest of the output
  // (a tile of it, not a run in row-major order).
  bool sweeps_back_ = false;
};

// The plan that copies a checked, non-empty `region` of `node` (a view over
// its sources) element by element as its sources' blocks are decoded;
// nothing where no view below `node` remaps positions or the sources cannot
// be walked so.
std::optional<SourceOrderFold> copy_plan(const storage::ArrayStorageAny& node,
                                         storage::Region region);
// Reads what `plan` (copy_plan) covers into `out`, row-major, each element of
// `itemsize` bytes copied straight into place.
void copy_in_source_order(const SourceOrderFold& plan, std::uint64_t itemsize,
                          std::span<std::byte> out, storage::ReadContext& ctx);

}  // namespace nuv::read
