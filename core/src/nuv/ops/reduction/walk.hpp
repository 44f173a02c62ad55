// The chunk walk of a reduction read: which input chunks are read, in which
// order, and where each chunk's elements and accumulators sit. Typed code
// folds the chunks; everything here is the same for every element type.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "nuv/shape/iter/nd.hpp"
#include "nuv/storage/any.hpp"
#include "nuv/storage/read_context.hpp"

namespace nuv::ops::reduction {

using ReducedAxes = ArrayVec<bool, NDIM_MAX>;

// The layout of the chunk just read. The kept box lists the chunk's output
// elements, the run box the elements each of them folds, both in axis order.
struct ChunkLayout {
  DimDyn kept_extents;
  DimDyn kept_strides;  // bytes, in the chunk buffer
  DimDyn slot_strides;  // accumulator slots, row-major over the requested output region
  std::uint64_t first_slot = 0;
  DimDyn run_extents;
  DimDyn run_strides;  // bytes, in the chunk buffer
};

// Cells of a grid laid at multiples of the chunk extents from `origin` (0
// where empty; at most each range's start), clipped to [start, end) on every
// axis, visited row-major.
class CellWalk {
 public:
  CellWalk() = default;
  CellWalk(std::span<const storage::IndexRange> ranges, std::span<const std::uint64_t> chunk,
           std::span<const std::uint64_t> origin = {});
  bool next();
  // The current cell, one range per axis.
  std::span<const storage::IndexRange> cell() const { return cell_.span(); }

 private:
  storage::RegionVec ranges_;
  DimDyn chunk_;
  DimDyn origin_;
  std::optional<NdIter> iter_;
  storage::RegionVec cell_;
};

// The input region an output region depends on: reduced axes whole, kept
// axes from the request. Contract: `region` passed the node's request checks.
storage::RegionVec input_region_of(std::span<const std::uint64_t> input_shape,
                                   std::span<const bool> reduced, storage::Region region);

// The product of the reduced extents, saturated at 2^64 - 1.
std::uint64_t reduced_count(std::span<const std::uint64_t> shape, std::span<const bool> reduced);

// The chunk shape a read of the output's `region` walks the input in.
DimDyn chunk_shape_for(const storage::ArrayStorageAny& input, std::span<const bool> reduced,
                       storage::Region region);

// Whether reads walking in chunk shapes `a` and `b` hand every output element
// its elements in the same order (so with the same counts).
bool same_fold_order(std::span<const std::uint64_t> input_shape, std::span<const bool> reduced,
                     std::span<const std::uint64_t> a, std::span<const std::uint64_t> b);

// What decides the order in which a walk in `chunk` hands every output
// element its elements: empty for plain row-major order over the reduced
// axes, else the chunk's extents on the reduced axes, clipped to the axes.
// Walks with equal keys fold alike.
DimDyn fold_order_key(std::span<const std::uint64_t> input_shape, std::span<const bool> reduced,
                      std::span<const std::uint64_t> chunk);

// What a read of `input_region` in chunks of `chunk_shape` folds, read in
// larger chunks: whole blocks of the input (up to 2 MiB at a time), so that
// a block is decoded once however the fold order cuts it. Where that order
// is not plain row-major (fold_order_key not empty), a chunk holds whole
// cells of `chunk_shape`'s extents on the reduced axes (as many as fit where
// whole blocks do not), and the fold takes them in row-major order of cells,
// each cell row-major: the order of the walk in `chunk_shape`. A fold whose
// result does not depend on the order (`order_free`) reads whole blocks
// whatever that order, each chunk as one cell; so does one in plain row-major
// order over compressed leaves where whole blocks keep it, else the walk's own
// chunks stay.
struct FoldPlan {
  DimDyn read_chunk;
  // Per reduced axis, in axis order, the cell extents; empty where a chunk
  // is one cell.
  DimDyn cell;
  // Where chunks cut blocks along a kept axis, per axis the extents whose
  // chunks the walk takes together (the block there, the chunk elsewhere);
  // empty otherwise.
  DimDyn group;
};
FoldPlan fold_plan_for(const storage::ArrayStorageAny& input, std::span<const bool> reduced,
                       std::span<const storage::IndexRange> input_region,
                       std::span<const std::uint64_t> chunk_shape, bool order_free);

// Whether `node` is a compressed leaf, a constant, or element-wise operations
// over such nodes alone, so that a chunk of it reads the same region of its
// leaves' blocks.
bool reads_blocks_in_place(const storage::ArrayStorageAny& node);
// Whether `node` reads whole blocks of compressed leaves cut as its own beside
// constants and operands that repeat along an axis (a broadcast), which read
// alike in any chunks.
bool reads_blocks_beside_repeats(const storage::ArrayStorageAny& node);

// The read of `region` in the sources' own order below views that remap
// positions (a stack, a reshape, a repeat), as the running job plans it
// (storage::ReadJob::plan_in_source_order); none where no job runs.
inline storage::SourceOrderRun plan_in_source_order(const storage::ArrayStorageAny& input,
                                                    std::span<const bool> reduced,
                                                    storage::Region region,
                                                    const storage::ReadContext& ctx) {
  const storage::ReadJob* job = ctx.job();
  return job != nullptr ? job->plan_in_source_order(input, reduced, region) : nullptr;
}

class ReductionWalk {
 public:
  // Walks in chunks of `chunk_shape` (chunk_shape_for the region, or
  // another one for the same fold order), the chunks of each cell of
  // `group`'s kept extents (FoldPlan::group; none where empty) one after
  // another. Contract: `region` passed the node's request checks against the
  // output shape; no chunk extent is 0; a group holds whole chunks or less.
  ReductionWalk(const storage::ArrayStorageAny& input, std::span<const bool> reduced,
                storage::Region region, std::span<const std::uint64_t> chunk_shape,
                std::span<const std::uint64_t> group = {});

  // Moves to the next chunk; false once every chunk was handed out.
  bool next();

  std::span<const storage::IndexRange> chunk_region() const { return chunk_region_.span(); }
  std::uint64_t chunk_bytes() const { return chunk_bytes_; }
  const ChunkLayout& layout() const { return layout_; }
  // Elements folded into every accumulator of the current chunk before it (n
  // once the walk is over), and whether any were.
  std::uint64_t count() const { return count_; }
  bool holds_values() const { return holds_values_; }
  const DimDyn& chunk_shape() const { return chunk_shape_; }
  // The input region the walk reads, and its axes from the outermost of the
  // walk to the innermost; where chunks are taken in groups, the groups' extents
  // (storage::ChunkWalk::group), else nothing.
  std::span<const storage::IndexRange> input_region() const { return input_region_.span(); }
  DimDyn axis_order() const;
  DimDyn group() const;

 private:
  void start_outer_cell();
  void start_middle_cell();
  void close_reduced_cell();
  void build_chunk();
  const CellWalk& reduced_cells() const { return kept_outer_ ? middle_ : outer_; }

  ReducedAxes reduced_;
  std::uint64_t itemsize_;
  storage::RegionVec region_;  // the requested output region
  storage::RegionVec input_region_;
  DimDyn region_strides_;  // its row-major element strides
  DimDyn chunk_shape_;
  // The outer walk runs over the reduced cells and the middle one over the
  // groups of kept cells, or the other way round when that keeps fewer blocks
  // of the input in one sweep of the middle walk; the inner one over the kept
  // cells of a group (one where no chunk cuts a block). Either way every
  // output element meets its chunks in the order of the reduced cells, so the
  // fold order is the same.
  bool kept_outer_ = false;
  bool grouped_ = false;
  CellWalk outer_;
  CellWalk middle_;
  CellWalk inner_;
  bool in_outer_ = false;
  bool in_middle_ = false;
  storage::RegionVec reduced_ranges_;
  DimDyn reduced_chunk_;
  storage::RegionVec kept_ranges_;
  DimDyn kept_chunk_;
  DimDyn kept_group_;
  std::uint64_t reduced_total_ = 0;
  bool finished_ = false;
  std::uint64_t count_ = 0;
  bool holds_values_ = false;
  storage::RegionVec chunk_region_;
  std::uint64_t chunk_bytes_ = 0;
  ChunkLayout layout_;
};

}  // namespace nuv::ops::reduction
