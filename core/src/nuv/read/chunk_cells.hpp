// The walk chunked materialisation shares: a region cut into cells of whole
// blocks of the node's layout, each cell into chunks, so the chunks of one
// block come one after another and a decoded block is used up before the walk
// moves on. Cells and chunks lie on grids aligned to the origin.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "nuv/shape/iter/block.hpp"
#include "nuv/storage/core.hpp"
#include "nuv/util/checked.hpp"

namespace nuv::read {

// The items of a cache line (at least one): a chunk that writes across the
// output's rows spans at least this along them, where they are that long.
inline std::uint64_t line_items(std::uint64_t itemsize) {
  constexpr std::uint64_t kLineBytes = 64;
  return std::max<std::uint64_t>(kLineBytes / itemsize, 1);
}

// Where `inner` starts in the output of `outer` at `out`, laid out with `strides`.
inline std::byte* offset_of(std::byte* out, storage::Region inner, storage::Region outer,
                            std::span<const std::uint64_t> strides) {
  for (std::size_t k = 0; k < inner.size(); ++k)
    out += (inner[k].start - outer[k].start) * strides[k];
  return out;
}

// `chunk` widened, on each axis where it is shorter than a block, to the
// multiple of itself that holds the whole block (`blocks` a BlockShape or a
// DimDyn).
template <class Blocks>
DimDyn whole_block_cells(std::span<const std::uint64_t> chunk, const Blocks& blocks) {
  DimDyn cell;
  for (std::size_t k = 0; k < chunk.size(); ++k) {
    const std::uint64_t block = std::max<std::uint64_t>(blocks[k], 1);
    cell.push_back(chunk[k] >= block ? chunk[k] : chunk[k] * ceil_div(block, chunk[k]));
  }
  return cell;
}

// Calls `on_cell(cell)` for each cell of `region`, row-major; where it
// returns false, `on_chunk(chunk)` for each chunk inside that cell.
template <class OnCell, class OnChunk>
void walk_cells(storage::Region region, std::span<const std::uint64_t> cell,
                std::span<const std::uint64_t> chunk, OnCell on_cell, OnChunk on_chunk) {
  const std::size_t n = region.size();
  const DimDyn start = storage::region_starts(region), end = storage::region_ends(region);
  DimDyn cell_start, cell_end;
  cell_start.resize(n);
  cell_end.resize(n);
  storage::RegionVec box;
  box.resize(n);
  BlockOverlapWalk cells(start.span(), end.span(), cell);
  while (cells.next()) {
    for (std::size_t k = 0; k < n; ++k) {
      cell_start[k] = start[k] + cells.box_offset(k);
      cell_end[k] = cell_start[k] + cells.size()[k];
      box[k] = {cell_start[k], cell_end[k]};
    }
    if (on_cell(storage::Region(box.span()))) continue;
    BlockOverlapWalk chunks(cell_start.span(), cell_end.span(), chunk);
    while (chunks.next()) {
      for (std::size_t k = 0; k < n; ++k) {
        const std::uint64_t lo = cell_start[k] + chunks.box_offset(k);
        box[k] = {lo, lo + chunks.size()[k]};
      }
      on_chunk(storage::Region(box.span()));
    }
  }
}

}  // namespace nuv::read
