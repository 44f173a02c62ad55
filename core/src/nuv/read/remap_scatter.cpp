// Reshape reads planned over the source's own block order, and the views that
// pass such a read down with their strides remapped.
#include "nuv/read/remap_scatter.hpp"

#include <algorithm>
#include <optional>

#include "nuv/ops/shape_ops/shape_view.hpp"
#include "nuv/read/chunk_cells.hpp"
#include "nuv/read/compose.hpp"
#include "nuv/read/job.hpp"
#include "nuv/read/materialise.hpp"
#include "nuv/read/relayout_scope.hpp"
#include "nuv/shape/iter/nd.hpp"
#include "nuv/shape/nd_copy.hpp"
#include "nuv/shape/scale_read_shape.hpp"
#include "nuv/storage/block_edges.hpp"
#include "nuv/storage/index_map.hpp"
#include "nuv/util/aligned_vec.hpp"
#include "nuv/util/allocation.hpp"
#include "nuv/util/checked.hpp"
#include "nuv/util/interrupt.hpp"
#include "nuv/util/stack_guard.hpp"

namespace nuv::read {

using ops::shape_ops::element_strides;
using ops::shape_ops::region_extents;
using storage::ArrayStorageAny;
using storage::IndexRange;
using storage::ReadContext;
using storage::Region;
using storage::RegionVec;

namespace {

// Runs of a reshape read are filled by one walk over the source rows they lie
// on while those rows hold at most this many times the elements wanted; runs
// spread more thinly are read one by one, so a narrow slice decodes no more
// than it touches.
constexpr std::uint64_t kScatterSpread = 2;

// What a cell of a transposing write holds: several blocks, small enough to
// stay in the caches while it is copied out.
constexpr std::uint64_t kTransposeCellBytes = std::uint64_t{2} << 20;

// Strides that lay the region out row-major from `out`; the stride of a
// length-1 axis never addresses anything.
bool is_row_major(Region region, std::span<const std::uint64_t> strides, std::uint64_t itemsize) {
  std::uint64_t expected = itemsize;
  for (std::size_t k = region.size(); k-- > 0;) {
    if (region[k].len() != 1 && strides[k] != expected) return false;
    expected *= region[k].len();
  }
  return true;
}

// The block grid of the node that reads a request of `node`: below views that
// only move indices, the blocks of the node they pass the request to, seen in
// `node`'s coordinates (a slice shifts them, a permutation reorders them).
// Block lines lie where `position + shift` is a multiple of the block.
struct LeafGrid {
  DimDyn block;
  DimDyn shift;
};

LeafGrid leaf_grid(const ArrayStorageAny& node) {
  LeafGrid grid;
  const std::optional<storage::IndexMap> map = storage::moved_indices(node);
  if (!map) {
    for (auto b : node.block_shape())
      grid.block.push_back(std::max<std::uint64_t>(b, 1));
    grid.shift.resize(node.ndim(), 0);
    return grid;
  }
  // One level per view: a deep stack of views goes on in fresh stack.
  const LeafGrid below = with_stack_room([&] { return leaf_grid(*map->source); });
  for (std::size_t i = 0; i < map->source_axis.size(); ++i) {
    const std::uint8_t k = map->source_axis[i];
    grid.block.push_back(k == storage::IndexMap::kNewAxis ? 1 : below.block[k]);
    grid.shift.push_back(k == storage::IndexMap::kNewAxis ? 0 : below.shift[k] + map->origin[k]);
  }
  return grid;
}

// A transposing chunk (`grow` starts with the axis the destination runs
// along) that cuts that axis thinner than a couple of lines writes each line
// of the destination in parts a whole chunk apart, and each part reads the
// line back into the cache: a block long along the other axes leaves
// scale_read_shape no room to widen it. That axis is widened then, and the
// axes the destination strides farthest along give way.
void span_destination_lines(DimDyn& chunk, std::span<const std::uint64_t> extents,
                            std::span<const std::size_t> grow, std::uint64_t itemsize,
                            std::uint64_t target) {
  const std::size_t run = grow.front();
  const std::uint64_t want = std::min(extents[run], 2 * line_items(itemsize));
  if (chunk[run] >= want) return;
  chunk[run] = want;
  for (std::size_t g = grow.size(); g-- > 1;) {
    const std::size_t k = grow[g];
    while (chunk[k] > 1 && try_product(chunk).value_or(UINT64_MAX) > 2 * target)
      chunk[k] = ceil_div(chunk[k], 2);
  }
}

// The chunks and cells of whole blocks a walk of `region` of `node` takes,
// on the grid of the leaf below its moves.
struct SourceChunks {
  LeafGrid grid;
  DimDyn chunk;
  DimDyn cell;  // whole blocks of the grid
};

SourceChunks source_chunks(const ArrayStorageAny& node, Region region,
                           std::span<const std::size_t> grow, std::uint64_t target) {
  SourceChunks out{leaf_grid(node), {}, {}};
  const DimDyn extents = region_extents(region);
  if (grow.empty()) {
    out.chunk = node.spec().read_shape_heuristic_with_scale_order(
        extents.span(), node.shape(), node.dtype().itemsize(), 0, region.size());
  } else {
    out.chunk = out.grid.block;
    scale_read_shape(out.chunk, extents.span(), node.shape(), target, grow);
    span_destination_lines(out.chunk, extents.span(), grow, node.dtype().itemsize(), target);
  }
  out.cell = whole_block_cells(out.chunk.span(), out.grid.block);
  return out;
}

// for_each_source_chunk; given `grow`, chunks grow to about `target` items
// along those axes first.
template <class Visit>
void for_each_chunk(const ArrayStorageAny& node, Region region, Visit visit,
                    std::span<const std::size_t> grow = {}, std::uint64_t target = 0) {
  const std::size_t n = region.size();
  const std::uint64_t itemsize = node.dtype().itemsize();
  const SourceChunks walk = source_chunks(node, region, grow, target);
  const DimDyn& shift = walk.grid.shift;
  // The walk runs on the leaf's grid; each chunk is shifted back before use.
  RegionVec shifted, back;
  for (std::size_t k = 0; k < n; ++k)
    shifted.push_back({region[k].start + shift[k], region[k].end + shift[k]});
  back.resize(n);
  const auto take = [&](Region sub) {
    check_interrupt();
    for (std::size_t k = 0; k < n; ++k)
      back[k] = {sub[k].start - shift[k], sub[k].end - shift[k]};
    visit(Region(back.span()));
  };
  walk_cells(
      shifted.span(), walk.cell.span(), walk.chunk.span(),
      [&](Region sub) {
        if (storage::region_nitems(sub) > kScatterChunkBytes / itemsize) return false;
        take(sub);
        return true;
      },
      take);
}

// How many of the leading rows of `region` of `node`, a reduction, each of
// `row_bytes`, a read that writes them transposed folds at once: all of them where a copy of the
// region fits half of what the budget leaves, else bands as large as that
// holds where a band fits what is left beside its fold's state, and the fold
// reads its input in its sources' order. Each band folds the input under it
// once, where cells would each ask for a part of the result, folded alone or
// cut out of a copy of the whole result in a temporary file. 0: neither.
//
// A fold walked in its own chunks is left to the cells: its bands' parts,
// walked row by row of the result, would decode input blocks that span
// several rows once per row (`nuv.sum(x - clim, 0).T` over a 4-d stack in
// blocks of several months took 24x a plain read, against 2x by cells).
std::uint64_t rows_written_at_once(const ArrayStorageAny& node, Region region,
                                   std::uint64_t row_bytes, Job& job) {
  const std::uint64_t left = job.ledger().left();
  const std::uint64_t rows = std::min<std::uint64_t>(left / 2 / row_bytes, region[0].len());
  if (rows == region[0].len() || rows == 0) return rows;
  storage::RegionVec row(region);
  row[0].end = row[0].start + 1;
  const std::optional<storage::ArrayStorage::Footprint> under = node.node()->footprint(row.span());
  if (!under || !job.plan_in_source_order(*under->source, under->reduced, row.span())) return 0;
  const std::uint64_t beside =
      saturating_mul(storage::region_nitems(row.span()), under->state_bytes);
  return beside > left ? 0 : std::min(rows, (left - beside) / row_bytes);
}

// Any node that does not move indices: read in its own chunk order.
void read_leaf(const ArrayStorageAny& node, Region region, std::byte* out,
               std::span<const std::uint64_t> out_strides, ReadContext& ctx) {
  const Dtype& dtype = node.dtype();
  const std::uint64_t itemsize = dtype.itemsize();
  const bool aligned = reinterpret_cast<std::uintptr_t>(out) % dtype.alignment() == 0;
  if (aligned && is_row_major(region, out_strides, itemsize)) {
    const std::uint64_t bytes = storage::region_nitems(region) * itemsize;
    materialise(node, region, std::span<std::byte>(out, bytes), ctx);
    return;
  }
  codec::TmpBuf scratch = ctx.pool().get(0, dtype.alignment());
  // Reads `chunk` row-major into `buffer` and copies it into place.
  const auto through = [&](Region chunk, std::span<std::byte> buffer) {
    const DimDyn extents = region_extents(chunk);
    materialise(node, chunk, buffer, ctx);
    const DimDyn strides = storage::contiguous_strides(extents.span(), itemsize);
    nd_copy(buffer.data(), offset_of(out, chunk, region, out_strides), extents.span(),
            strides.span(), out_strides, itemsize);
  };
  const auto through_scratch = [&](Region chunk) {
    scratch.resize(storage::region_nitems(chunk) * itemsize);
    through(chunk, scratch.span());
  };
  const std::size_t n = region.size();
  if (out_strides[n - 1] == itemsize || n < 2) {
    for_each_chunk(node, region, [&](Region chunk) {
      std::byte* dst = offset_of(out, chunk, region, out_strides);
      // A compressed leaf writes any strides out of its decoded blocks.
      if (node.read_data_strided(chunk, dst, out_strides, ctx)) return;
      through_scratch(chunk);
    });
    return;
  }
  // Values the job holds already are copied out at once.
  if (const std::byte* held = node.held_in_memory(region, ctx)) {
    storage::copy_region(held, node.shape(), itemsize, region, out, out_strides);
    return;
  }
  // A transposing write: copied out block by block, every row of the output
  // would get a run as short as a block's side. Cells of several blocks along
  // the axes the output runs along, read row-major and transposed in one
  // copy, write runs that many blocks long.
  ArrayVec<std::size_t, NDIM_MAX> grow;
  for (std::size_t k = 0; k < n; ++k)
    grow.push_back(k);
  std::stable_sort(grow.begin(), grow.end(),
                   [&](std::size_t a, std::size_t b) { return out_strides[a] < out_strides[b]; });
  const std::uint64_t target = std::max<std::uint64_t>(kTransposeCellBytes / itemsize, 1);
  const auto walk = [&] { for_each_chunk(node, region, through_scratch, grow, target); };
  // A node that folds the input under each part (a reduction) folds it once
  // for the whole region, or once for each band of its rows, where a copy of
  // that fits (rows_written_at_once): each cell would fold runs as short as
  // the cell is wide (columns of a result read transposed), at a cost per
  // run. Else it decodes the input's blocks for every cell that cuts across
  // them: they stay decoded until the walk comes back to them, within the
  // budget.
  Job* job = Job::running(ctx);
  if (job == nullptr || !node.node()->footprint(region) || storage::region_nitems(region) == 0)
    return walk();
  const std::uint64_t row_bytes = storage::region_nitems(region) / region[0].len() * itemsize;
  if (const std::uint64_t rows = rows_written_at_once(node, region, row_bytes, *job); rows > 0) {
    const std::uint64_t band_bytes = rows * row_bytes;
    // A buffer of its own, not the context's pool, which would keep it.
    return job->within(ctx, {.state = band_bytes}, [&] {
      AlignedBytes bytes(std::max<std::uint64_t>(dtype.alignment(), 128));
      allocating(band_bytes, "a reduction's result written transposed",
                 [&] { bytes.resize_uninit(band_bytes); });
      storage::RegionVec band(region);
      for (std::uint64_t first = region[0].start; first < region[0].end; first += rows) {
        band[0] = {first, std::min(first + rows, region[0].end)};
        through(band.span(), bytes.span().first(storage::region_nitems(band.span()) * itemsize));
      }
    });
  }
  const std::optional<DecodePrediction> decodes = predicted_decodes(
      node, region, source_chunks(node, region, grow, target).cell.span(), {}, true);
  job->within(ctx, {.decoded = decodes ? decodes->kept_by_remapped_walk() : 0}, walk);
}

// `count` items from a contiguous run to destinations `step` bytes apart.
void copy_run(const std::byte* src, std::byte* dst, std::uint64_t count, std::uint64_t itemsize,
              std::uint64_t step) {
  const std::uint64_t extent[] = {count};
  const std::uint64_t src_stride[] = {itemsize};
  const std::uint64_t dst_stride[] = {step};
  nd_copy(src, dst, extent, src_stride, dst_stride, itemsize);
}

// Elements [first, first + count) of the source in row-major order, written
// `step` bytes apart from `out`: as the few row-major boxes of the source they
// form (a partial row, whole rows, a partial row, on every level), each read
// straight into place.
void read_linear_range(const ArrayStorageAny& source, std::uint64_t first, std::uint64_t count,
                       std::byte* out, std::uint64_t step, ReadContext& ctx) {
  ops::shape_ops::for_each_linear_box(
      source.shape(), first, count, [&](Region box, std::uint64_t at) {
        const DimDyn extents = region_extents(box);
        const DimDyn box_strides = storage::contiguous_strides(extents.span(), step);
        read_strided(source, box, out + (at - first) * step, box_strides.span(), ctx);
      });
}

// The smallest box of `shape` holding the row-major positions [lo, hi].
RegionVec covering_box(std::span<const std::uint64_t> shape, std::uint64_t lo, std::uint64_t hi) {
  const DimDyn strides = element_strides(shape);
  RegionVec box;
  bool split = false;
  for (std::size_t k = 0; k < shape.size(); ++k) {
    const std::uint64_t a = lo / strides[k] % shape[k];
    const std::uint64_t b = hi / strides[k] % shape[k];
    if (split) {
      box.push_back({0, shape[k]});
    } else {
      box.push_back({a, b + 1});
      split = a != b;
    }
  }
  return box;
}

// The box of the reshape's source that holds the source rows from `first`
// to `last`, narrowed to what `region` maps to: a merge or split of axes the
// region covers whole leaves out the rows' other columns.
RegionVec source_box(const ArrayStorageAny& reshape, Region region, std::uint64_t first,
                     std::uint64_t last) {
  RegionVec box = covering_box(reshape.reshaped_source()->shape(), first, last);
  const storage::IndexMapped* view = storage::index_mapped(reshape);
  const std::optional<storage::MappedBox> top = storage::box_of(reshape, region);
  std::vector<storage::MappedBox> pieces;
  if (view == nullptr || !top || !view->map_down(*top, pieces) || pieces.empty()) return box;
  RegionVec tight = storage::bounds_of(pieces[0]);
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    const RegionVec more = storage::bounds_of(pieces[i]);
    for (std::size_t k = 0; k < tight.size(); ++k)
      tight[k] = {std::min(tight[k].start, more[k].start), std::max(tight[k].end, more[k].end)};
  }
  for (std::size_t k = 0; k < box.size(); ++k)
    box[k] = {std::max(box[k].start, tight[k].start), std::min(box[k].end, tight[k].end)};
  return box;
}

// A reshape read as runs of consecutive elements: the output axes before
// `axis` pick a run; the run is `length` elements starting `begin` elements
// into the `width` elements those axes select, its items `step` bytes apart.
struct Runs {
  std::size_t axis;
  std::uint64_t begin;
  std::uint64_t length;
  std::uint64_t width;
  std::uint64_t step;
};

Runs runs_of(std::span<const std::uint64_t> shape, Region region,
             std::span<const std::uint64_t> out_strides, std::uint64_t itemsize) {
  const DimDyn strides = element_strides(shape);
  std::size_t m = shape.size() - 1;
  std::uint64_t length = region[m].len();
  std::optional<std::uint64_t> step;
  if (length > 1) step = out_strides[m];
  // An axis joins the run when every later one is whole and its items follow
  // on from theirs in the output.
  while (m > 0 && region[m] == IndexRange{0, shape[m]}) {
    const std::size_t j = m - 1;
    if (region[j].len() > 1) {
      if (!step) {
        step = out_strides[j];
      } else if (out_strides[j] != *step * length) {
        break;
      }
    }
    m = j;
    length *= region[j].len();
  }
  return {m, region[m].start * strides[m], length, shape[m] * strides[m], step.value_or(itemsize)};
}

// Scatters the source's items at row-major positions [at, at + count),
// contiguous at `src`, into the runs of the reshape's region they belong to.
struct RunScatter {
  std::span<const std::uint64_t> shape;
  Region region;
  std::byte* out;
  std::span<const std::uint64_t> out_strides;
  Runs runs;
  std::uint64_t itemsize;

  void scatter(std::uint64_t at, const std::byte* src, std::uint64_t count) const {
    while (count > 0) {
      const std::uint64_t row = at / runs.width, col = at % runs.width;
      const std::uint64_t piece = std::min(count, runs.width - col);
      const std::uint64_t lo = std::max(col, runs.begin);
      const std::uint64_t hi = std::min(col + piece, runs.begin + runs.length);
      if (lo < hi) {
        if (std::byte* dst = run_start(row)) {
          copy_run(src + (lo - col) * itemsize, dst + (lo - runs.begin) * runs.step, hi - lo,
                   itemsize, runs.step);
        }
      }
      at += piece;
      src += piece * itemsize;
      count -= piece;
    }
  }

  // Where the run of the `row`-th position of the run-picking axes starts;
  // null when that position lies outside the region.
  std::byte* run_start(std::uint64_t row) const {
    std::byte* dst = out;
    for (std::size_t j = runs.axis; j-- > 0;) {
      const std::uint64_t c = row % shape[j];
      row /= shape[j];
      if (c < region[j].start || c >= region[j].end) return nullptr;
      dst += (c - region[j].start) * out_strides[j];
    }
    return dst;
  }
};

// The bytes of the blocks a source that folds a box below it for every
// region of its own (a reduction) decodes for `box`; 0 for any other source.
// A walk that reads such a source in parts decodes them once per part.
std::uint64_t folded_bytes_under(const ArrayStorageAny& source, Region box) {
  const std::optional<storage::ArrayStorage::Footprint> under = source.node()->footprint(box);
  if (!under) return 0;
  return decoded_bytes_under(*under->source, under->region.span()).value_or(0);
}

// Reads `box` of the source in its own block order, chunk by chunk through
// one buffer, and hands each stretch of consecutive positions to `scatter`.
void walk_source(const ArrayStorageAny& source, Region box, const RunScatter& scatter,
                 ReadContext& ctx) {
  const auto shape = source.shape();
  const std::size_t n = shape.size();
  const std::uint64_t itemsize = source.dtype().itemsize();
  const DimDyn strides = element_strides(shape);
  codec::TmpBuf scratch = ctx.pool().get(0, source.dtype().alignment());
  for_each_chunk(source, box, [&](Region chunk) {
    const DimDyn extents = region_extents(chunk);
    scratch.resize(storage::region_nitems(chunk) * itemsize);
    const DimDyn scratch_strides = storage::contiguous_strides(extents.span(), itemsize);
    read_strided(source, chunk, scratch.data(), scratch_strides.span(), ctx);
    // Trailing axes the chunk holds whole continue one stretch.
    std::size_t k = n - 1;
    std::uint64_t stretch = extents[k];
    while (k > 0 && chunk[k] == IndexRange{0, shape[k]}) {
      --k;
      stretch *= extents[k];
    }
    const Region outer = chunk.first(k);
    const std::byte* src = scratch.data();
    NdIter it(storage::region_starts(outer).span(), storage::region_ends(outer).span());
    while (it.next()) {
      std::uint64_t at = chunk[k].start * strides[k];
      for (std::size_t i = 0; i < k; ++i)
        at += it.index()[i] * strides[i];
      scatter.scatter(at, src, stretch);
      src += stretch * itemsize;
    }
  });
}

}  // namespace

void for_each_source_chunk(const ArrayStorageAny& node, Region region,
                           const std::function<void(Region)>& visit) {
  for_each_chunk(node, region, visit);
}

bool on_block_edges(const ArrayStorageAny& node, Region region) {
  const LeafGrid grid = leaf_grid(node);
  return storage::on_block_edges(region, grid.block.span(), node.shape(), grid.shift.span());
}

void read_strided(const ArrayStorageAny& node, Region region, std::byte* out,
                  std::span<const std::uint64_t> out_strides, ReadContext& ctx) {
  if (storage::region_nitems(region) == 0) return;
  // One level per view: a deep stack of views goes on in fresh stack.
  with_stack_room([&] {
    // A view passes the request below it, past any copy the job keeps of
    // it; the copy is read instead (a level of a chain read from the bottom).
    if (const Job* job = Job::running(ctx)) {
      if (const ArrayStorageAny* kept = job->kept_whole(node)) {
        read_strided(*kept, region, out, out_strides, ctx);
        return;
      }
    }
    if (node.reshaped_source() != nullptr) {
      read_reshape(node, region, out, out_strides, ctx);
      return;
    }
    // Below a reshape, a view that only moves indices passes the request on, so
    // the node that reads sees the blocks of its own layout.
    if (const std::optional<storage::IndexMap> map = storage::moved_indices(node)) {
      RegionVec down;
      DimDyn strides;
      map->source_request(region, out_strides, down, strides);
      read_strided(*map->source, down.span(), out, strides.span(), ctx);
      return;
    }
    read_leaf(node, region, out, out_strides, ctx);
  });
}

const ArrayStorageAny* reshape_below(const ArrayStorageAny& node) {
  // A loop, not a recursion: the views above may be thousands deep.
  for (const ArrayStorageAny* at = &node;;) {
    if (at->reshaped_source() != nullptr) return at;
    const std::optional<storage::IndexMap> map = storage::moved_indices(*at);
    if (!map) return nullptr;
    at = map->source;
  }
}

void read_reshape(const ArrayStorageAny& reshape, Region region, std::byte* out,
                  std::span<const std::uint64_t> out_strides, ReadContext& ctx) {
  if (storage::region_nitems(region) == 0) return;
  const ArrayStorageAny& source = *reshape.reshaped_source();
  const auto shape = reshape.shape();
  const std::uint64_t itemsize = source.dtype().itemsize();
  if (shape.empty() || source.ndim() == 0) {
    // One element on either side.
    const RegionVec whole = storage::full_region(source.shape());
    DimDyn zeros;
    zeros.resize(source.ndim());
    read_strided(source, whole.span(), out, zeros.span(), ctx);
    return;
  }
  const Runs runs = runs_of(shape, region, out_strides, itemsize);
  const DimDyn strides = element_strides(shape);
  const Region outer = region.first(runs.axis);  // picks a run
  const std::uint64_t count = storage::region_nitems(outer);
  std::uint64_t first = runs.begin, last = runs.begin + runs.length - 1;
  for (std::size_t j = 0; j < runs.axis; ++j) {
    first += region[j].start * strides[j];
    last += (region[j].end - 1) * strides[j];
  }
  // One run that is one box of the source is read straight into place; runs
  // over several boxes share blocks at their edges, so a walk of the rows
  // they cover decodes each block once.
  const RegionVec box = source_box(reshape, region, first, last);
  const std::uint64_t box_items = storage::region_nitems(box.span());
  const std::uint64_t wanted = count * runs.length;
  Job* job = Job::running(ctx);
  if ((count > 1 || box_items != wanted) && box_items / kScatterSpread <= wanted) {
    const RunScatter scatter{shape, region, out, out_strides, runs, itemsize};
    if (job == nullptr || source.as_compact() != nullptr) {
      walk_source(source, box.span(), scatter, ctx);
      return;
    }
    // A source that is a view over other blocks (a stack) may come back to
    // them from cell to cell: they stay decoded until then, and those of
    // one cell stay for the next (the parts of a stack of slices of one
    // block, each a cell).
    const SourceChunks walk = source_chunks(source, box.span(), {}, 0);
    // Predicted only over compressed blocks: a view of a reduction's result
    // (a broadcast climatology) has none, and its walk is asked for once per
    // chunk of the walk around it.
    const std::optional<DecodePrediction> decodes =
        decodes_blocks(source)
            ? predicted_decodes(source, box.span(), walk.cell.span(), {}, true)
            : std::nullopt;
    const std::uint64_t keep = saturating_add(decodes ? decodes->kept_by_remapped_walk() : 0,
                                              folded_bytes_under(source, box.span()));
    job->within(ctx, {.decoded = keep}, [&] { walk_source(source, box.span(), scatter, ctx); });
    return;
  }
  // Runs read one by one come back to the blocks they share (a column of
  // the output crosses every source block of its rows): the plan running
  // keeps the blocks under them decoded, where its budget allows.
  const auto read_runs = [&] {
    NdIter it(storage::region_starts(outer).span(), storage::region_ends(outer).span());
    while (it.next()) {
      check_interrupt();
      std::uint64_t at = runs.begin;
      std::byte* dst = out;
      for (std::size_t j = 0; j < runs.axis; ++j) {
        at += it.index()[j] * strides[j];
        dst += (it.index()[j] - region[j].start) * out_strides[j];
      }
      read_linear_range(source, at, runs.length, dst, runs.step, ctx);
    }
  };
  if (job == nullptr) return read_runs();
  // One run reads a few boxes, sharing blocks at their edges only; of a
  // source that folds a box below it for each (a reduction), each box
  // decodes the blocks the others do.
  const std::uint64_t folded = folded_bytes_under(source, box.span());
  if (count == 1 && folded == 0) return read_runs();
  const std::uint64_t shared = count == 1 ? 0 : decoded_bytes_under(source, box.span()).value_or(0);
  job->within(ctx, {.decoded = saturating_add(shared, folded)}, read_runs);
}

namespace {

// A reshape read through the walk of its source in block order. It shows no
// source cells and no reshaped source, so no plan takes it for the reshape.
class PlannedReshape final : public storage::ArrayStorage {
 public:
  explicit PlannedReshape(ArrayStorageAny reshape) : reshape_(std::move(reshape)) {}

  void read_data(Region region, std::span<std::byte> out, ReadContext& ctx) const override {
    const std::uint64_t itemsize = dtype().itemsize();
    if (storage::check_read_request(region, shape(), dtype(), out) == 0) return;
    const DimDyn out_strides = storage::contiguous_strides(region_extents(region).span(), itemsize);
    read_reshape(reshape_, region, out.data(), out_strides.span(), ctx);
  }
  std::span<const std::uint64_t> shape() const override { return reshape_.shape(); }
  const Dtype& dtype() const override { return reshape_.dtype(); }
  storage::ArraySpec spec() const override { return reshape_.spec(); }

 private:
  ArrayStorageAny reshape_;
};

}  // namespace

std::shared_ptr<const ArrayStorageAny> planned_reshape(const ArrayStorageAny& reshape) {
  return std::make_shared<const ArrayStorageAny>(std::make_shared<const PlannedReshape>(reshape));
}

}  // namespace nuv::read
