// Compaction entry point and materialisation of a region into one buffer.
#include "nuv/array.hpp"

#include <algorithm>

#include "nuv/read/relayout_scope.hpp"
#include "nuv/storage/compaction.hpp"
#include "nuv/util/checked.hpp"
#include "nuv/util/interrupt.hpp"
#include "nuv/util/iter/block.hpp"
#include "nuv/util/nd_copy.hpp"

namespace nuv {

using storage::IndexRange;

namespace {
// How many read sizes a cell read whole may hold: the largest default block
// of 4-byte items, once its items have been widened to 8 bytes.
constexpr std::uint64_t kCellReadFactor = 32;
}  // namespace

Array Array::compact_with(storage::ArrayParams& params, storage::ReadContext& ctx) const {
  return Array(storage::compact_in_memory(storage_, params, ctx));
}

void Array::to_ndarray_buf(storage::Region region, std::span<std::byte> out,
                           storage::ReadContext& ctx) const {
  const Dtype& dtype = storage_.dtype();
  storage::check_read_request(region, storage_.shape(), dtype, out);
  const storage::ArraySpec spec = storage_.spec();
  // Small enough for one read straight into the output (every empty region is).
  if (out.size() <= spec.read_size()) {
    storage_.read_data(region, out, ctx);
    return;
  }
  const std::size_t n = region.size();
  const std::uint64_t itemsize = dtype.itemsize();
  DimDyn start, end, extents;
  for (auto r : region) {
    start.push_back(r.start);
    end.push_back(r.end);
    extents.push_back(r.len());
  }
  // Chunks lie on a grid aligned to the array's origin, not to the region, so
  // they follow the node's own blocks. A compressed root decodes whole blocks,
  // so its chunks hold at least one block: smaller chunks would decode every
  // block once per chunk that touches it.
  const std::uint64_t min_target =
      storage_.as_compact() != nullptr ? try_product(spec.block_shape()).value_or(1) : 1;
  const DimDyn chunk = spec.read_shape_heuristic_with_scale_order(
      extents.span(), storage_.shape(), dtype.itemsize(), 0, n, min_target);
  const DimDyn out_strides = storage::contiguous_strides(extents.span(), itemsize);

  // Chunks are visited block by block of the root's layout, row-major over
  // the blocks and row-major inside each: the chunks of one block then come
  // one after another, so a compressed leaf below a view (a transpose, say)
  // decodes each block once instead of once per sweep of chunks across it.
  // Each chunk is read on its own, so the order changes no value.
  DimDyn cell;
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint64_t block = std::max<std::uint64_t>(spec.block_shape()[k], 1);
    cell.push_back(chunk[k] >= block ? chunk[k] : chunk[k] * ceil_div(block, chunk[k]));
  }
  // Operands below the root that reorder a compressed source (s + s.T) are
  // read as planned for this walk of cells.
  const read::RelayoutScope planned(ctx, storage_.shape(), region, cell.span(), {},
                                    storage_.node().get());
  // A compact root reads its chunks in place already.
  const bool compact_root = storage_.as_compact() != nullptr;
  const std::uint64_t max_cell_items = kCellReadFactor * spec.read_size() / itemsize;
  codec::TmpBuf scratch = ctx.pool().get(0, dtype.alignment());
  storage::RegionVec sub;
  sub.resize(n);
  DimDyn cell_start, cell_end;
  cell_start.resize(n);
  cell_end.resize(n);
  BlockOverlapWalk cells(start.span(), end.span(), cell.span());
  while (cells.next()) {
    for (std::size_t k = 0; k < n; ++k) {
      cell_start[k] = start[k] + cells.box_offset(k);
      cell_end[k] = cell_start[k] + cells.size()[k];
    }
    // A node that writes the output's layout itself takes a whole cell at
    // once where the cell is small (it may buffer that much): no chunk
    // buffer, and the cell's blocks are used whole.
    const std::uint64_t cell_items = try_product(cells.size()).value_or(UINT64_MAX);
    if (!compact_root && cell_items <= max_cell_items) {
      check_interrupt();
      std::byte* dst = out.data();
      for (std::size_t k = 0; k < n; ++k) {
        sub[k] = IndexRange{cell_start[k], cell_end[k]};
        dst += (cell_start[k] - start[k]) * out_strides[k];
      }
      if (storage_.read_data_strided(sub.span(), dst, out_strides.span(), ctx)) continue;
    }
    BlockOverlapWalk chunks(cell_start.span(), cell_end.span(), chunk.span());
    while (chunks.next()) {
      check_interrupt();
      const DimDyn& sub_extents = chunks.size();
      std::byte* dst = out.data();
      std::uint64_t sub_bytes = itemsize;
      for (std::size_t k = 0; k < n; ++k) {
        const std::uint64_t lo = cell_start[k] + chunks.box_offset(k);
        sub[k] = IndexRange{lo, lo + sub_extents[k]};
        dst += (lo - start[k]) * out_strides[k];
        sub_bytes *= sub_extents[k];  // within the region, whose byte count fits
      }
      // A chunk that is one run of the output (whole trailing rows) is read in place.
      std::size_t first_long = 0;
      while (first_long < n && sub_extents[first_long] == 1)
        ++first_long;
      // An item size below the alignment can leave a chunk's place misaligned.
      bool in_place = reinterpret_cast<std::uintptr_t>(dst) % dtype.alignment() == 0;
      for (std::size_t k = first_long + 1; k < n; ++k)
        in_place = in_place && sub_extents[k] == extents[k];
      if (in_place) {
        storage_.read_data(sub.span(), std::span<std::byte>(dst, sub_bytes), ctx);
        continue;
      }
      // A node that can write the output's layout itself saves the copy below.
      if (storage_.read_data_strided(sub.span(), dst, out_strides.span(), ctx)) continue;
      scratch.resize(sub_bytes);
      storage_.read_data(sub.span(), scratch.span(), ctx);
      const DimDyn src_strides = storage::contiguous_strides(sub_extents.span(), itemsize);
      nd_copy(scratch.data(), dst, sub_extents.span(), src_strides.span(), out_strides.span(),
              itemsize);
    }
  }
}

}  // namespace nuv
