// Plans for chunked reads of a source whose blocks disagree with the reader's
// chunks (a transpose, a reshape to another row width): computed from shapes
// alone, before anything is decoded. A walk either keeps the blocks one group
// of its chunks needs (grouped), or goes through a stage (a temporary file) with an
// intermediate layout, written in the source's order and read in the
// reader's (staged), so that each source block is decoded a bounded number of
// times within the memory budget.
#pragma once

#include <cstdint>

#include "nuv/shape/dimension.hpp"

namespace nuv::read {

// A reader that takes `chunk`-shaped cells of `shape` (a grid from the
// origin) one after another, the axes of `order` from the outermost to the
// innermost (row-major when empty), from a source that decodes whole cells of
// `cell` (its blocks as seen in the reader's coordinates).
struct ChunkedRead {
  DimDyn shape;
  DimDyn cell;
  DimDyn chunk;
  std::uint64_t itemsize = 1;
  DimDyn order;
};

// Bytes of one whole source cell (clipped to the shape).
std::uint64_t cell_bytes(const ChunkedRead& read);

// The decoded bytes such a walk keeps so that every source cell is decoded
// at most twice: the cells of one sweep of chunks across the inner axes; 0
// when no cell meets two chunks. Saturates at 2^64 - 1.
std::uint64_t held_bytes(const ChunkedRead& read);

struct RelayoutPlan {
  enum class Kind { Direct, Grouped, Staged };
  Kind kind = Kind::Direct;
  // Decoded bytes the reader keeps: of the source (grouped) or of the stage.
  std::uint64_t held = 0;
  // Staged: the stage's block shape, the cells it is written in (whole
  // multiples of its blocks, walked row-major) and the decoded source bytes
  // that walk keeps.
  DimDyn stage_block;
  DimDyn write_cell;
  std::uint64_t write_held = 0;
  // Everything the plan holds at once: decoded blocks, the write buffer, one
  // stage block being encoded.
  std::uint64_t peak_bytes = 0;
};

// The stage's blocks grow from the smaller of source cell and chunk towards
// this many bytes, so that a read of the file moves long runs at a time.
inline constexpr std::uint64_t kStageBlockBytes = std::uint64_t{512} << 10;

// Direct when the walk keeps no more than `share` (what the decoded-block
// cache gives any call), grouped when it keeps at most `budget` (and the
// source reads a cut-off cell no slower than a whole one), else staged;
// direct as well when no stage fits the budget (the walk then stays as it is).
RelayoutPlan plan_relayout(const ChunkedRead& read, std::uint64_t share, std::uint64_t budget,
                           bool slow_across_cells = false);

}  // namespace nuv::read
