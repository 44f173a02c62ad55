// Chunk shape, the two-level cell walk and the running count of a reduction read.
#include "nuv/ops/reduction/walk.hpp"

#include <algorithm>
#include <numeric>

#include "nuv/shape/scale_read_shape.hpp"
#include "nuv/util/checked.hpp"
#include "nuv/util/interrupt.hpp"

namespace nuv::ops::reduction {

using storage::IndexRange;

CellWalk::CellWalk(std::span<const IndexRange> ranges, std::span<const std::uint64_t> chunk,
                   std::span<const std::uint64_t> origin)
    : ranges_(ranges), chunk_(make_dim(chunk)), origin_(make_dim(origin)) {
  if (origin_.empty()) origin_.resize(ranges.size(), 0);
  if (ranges.size() != chunk.size() || origin_.size() != chunk.size())
    contract_violation("CellWalk: ranges and chunk differ");
  DimDyn first, end, counts;
  for (std::size_t k = 0; k < ranges.size(); ++k) {
    const IndexRange r = ranges[k];
    if (chunk[k] == 0 || r.start > r.end || origin_[k] > r.start)
      contract_violation("CellWalk: bad axis");
    first.push_back((r.start - origin_[k]) / chunk[k]);
    end.push_back(r.start == r.end ? first.back() : ceil_div(r.end - origin_[k], chunk[k]));
    counts.push_back(end.back() - first.back());
  }
  // The walk counts positions in 63 bits; only lazily enlarged axes get there,
  // and a read that long could never finish anyway.
  const auto cells = try_product(counts);
  if (!cells || *cells >= (std::uint64_t{1} << 63)) {
    raise(ErrorKind::InvalidArgument, "reduction needs too many chunk reads for region {}",
          storage::region_text(ranges));
  }
  iter_.emplace(first.span(), end.span());
  cell_.resize(ranges.size());
}

bool CellWalk::next() {
  if (!iter_ || !iter_->next()) return false;
  const DimDyn& index = iter_->index();
  for (std::size_t k = 0; k < ranges_.size(); ++k) {
    const std::uint64_t c = chunk_[k];
    const IndexRange r = ranges_[k];
    const std::uint64_t lo = origin_[k] + index[k] * c;  // below r.end, so no wrap
    // lo + c may pass 2^64 on a huge lazily enlarged axis; clip first.
    const std::uint64_t hi = r.end - lo > c ? lo + c : r.end;
    cell_[k] = {std::max(lo, r.start), hi};
  }
  return true;
}

storage::RegionVec input_region_of(std::span<const std::uint64_t> input_shape,
                                   std::span<const bool> reduced, storage::Region region) {
  storage::RegionVec input_region;
  std::size_t next_out = 0;
  for (std::size_t a = 0; a < input_shape.size(); ++a) {
    input_region.push_back(reduced[a] ? IndexRange{0, input_shape[a]} : region[next_out++]);
  }
  if (next_out != region.size()) contract_violation("ReductionWalk: region rank");
  return input_region;
}

std::uint64_t reduced_count(std::span<const std::uint64_t> shape, std::span<const bool> reduced) {
  std::uint64_t n = 1;
  for (std::size_t a = 0; a < shape.size(); ++a)
    if (reduced[a]) n = saturating_mul(n, shape[a]);
  return n;
}

namespace {

// The largest source cell a chunk is widened to: a stage written in whole
// cells holds as much.
constexpr std::uint64_t kMostCellBytes = storage::kMemoryBudget / 8;

// For a node that reorders its source (a reshape), a chunk of whole source
// cells reads the source in its own order, where one cutting across them would
// need a re-blocked copy. Among chunks that fold alike, the one spanning the
// cells' whole extents past the first axis and whole cells along it, about
// `target` elements and one cell at least; none when the region does not take
// whole cells, a cell is too large, or no such chunk folds alike.
std::optional<DimDyn> cell_aligned_chunk(const storage::ArrayStorageAny& input,
                                         std::span<const bool> reduced,
                                         std::span<const IndexRange> input_region,
                                         const DimDyn& chunk, std::uint64_t target) {
  const std::optional<storage::SourceCells> cells = input.source_cells();
  const auto shape = input.shape();
  const std::size_t k = shape.size();
  if (!cells || !cells->slow_across || cells->extents.size() != k || k == 0) return std::nullopt;
  std::uint64_t row = 1;
  for (std::size_t a = 1; a < k; ++a) {
    const IndexRange r = input_region[a];
    if (cells->extents[a] != shape[a] || r.start != 0 || r.end != shape[a] || shape[a] == 0)
      return std::nullopt;
    row *= shape[a];  // bounded by the shape's element count
  }
  const std::uint64_t cell_rows = std::max<std::uint64_t>(cells->extents[0], 1);
  const std::uint64_t cell_items = saturating_mul(cell_rows, row);
  const std::uint64_t cell_bytes = saturating_mul(cell_items, input.dtype().itemsize());
  if (cell_bytes > kMostCellBytes) return std::nullopt;
  DimDyn aligned = make_dim(shape);
  aligned[0] = std::max<std::uint64_t>(target / cell_items, 1) * cell_rows;
  if (aligned == chunk || fold_order_key(shape, reduced, aligned.span()) !=
                              fold_order_key(shape, reduced, chunk.span())) {
    return std::nullopt;
  }
  return aligned;
}

}  // namespace

DimDyn chunk_shape_for(const storage::ArrayStorageAny& input, std::span<const bool> reduced,
                       storage::Region region) {
  const storage::RegionVec input_region = input_region_of(input.shape(), reduced, region);
  const std::size_t k = input_region.size();
  const DimDyn bound = storage::region_extents(input_region.span());
  DimDyn blocks;
  for (auto b : input.block_shape())
    blocks.push_back(b);
  DimDyn chunk_shape = blocks;
  // Reduced axes grow first, so that one chunk covers as much of each
  // reduction as the read size allows; last axes before first ones.
  ArrayVec<std::size_t, NDIM_MAX> order;
  for (std::size_t a = k; a-- > 0;)
    if (reduced[a]) order.push_back(a);
  const std::size_t reduced_axes = order.size();
  for (std::size_t a = k; a-- > 0;)
    if (!reduced[a]) order.push_back(a);
  const std::uint64_t target =
      std::max<std::uint64_t>(input.codec_spec().read_size / input.dtype().itemsize(), 1);
  // The fold order is the whole output's: a part keeps the whole's extents
  // on the reduced axes (scaled within a part's smaller bound, they grew
  // longer, and the part folded in other cells), and only its kept axes
  // regrow within the part.
  const auto shape = input.shape();
  scale_read_shape(chunk_shape, shape, shape, target, order.span());
  if (!std::ranges::equal(bound.span(), shape)) {
    DimDyn full = make_dim(shape);
    DimDyn part_bound = bound;
    for (std::size_t a = 0; a < k; ++a) {
      if (reduced[a]) part_bound[a] = full[a] = chunk_shape[a];
    }
    const DimDyn whole = chunk_shape;
    scale_read_shape(chunk_shape, part_bound.span(), full.span(), target,
                     order.span().subspan(reduced_axes));
    for (std::size_t a = 0; a < k; ++a) {
      if (reduced[a]) chunk_shape[a] = whole[a];
    }
  }
  if (auto aligned = cell_aligned_chunk(input, reduced, input_region.span(), chunk_shape, target))
    return *aligned;
  // A reshape reads runs of its source, as long as a chunk is whole along its
  // trailing axes: a chunk cut across them reads each short run alone (the
  // merged axis of a reshaped transpose reduced in columns took 100x a read
  // of the view). Its chunks grow from the last axis, where they fold alike.
  if (storage::reads_through_reshape(input)) {
    DimDyn rows = blocks;
    scale_read_shape(rows, bound.span(), shape, target, 0, k);
    if (same_fold_order(input.shape(), reduced, rows.span(), chunk_shape.span())) return rows;
  }
  return chunk_shape;
}

namespace {

// Cells of the reduced axes are walked row-major, each cell row-major inside:
// position p comes in the order of (p / c, p % c) rather than of p. That is
// plain row-major order unless some axis varies inside a cell (clipped extent
// above 1) while a later one spans several cells.
bool walks_row_major(std::span<const std::uint64_t> extents, std::span<const std::uint64_t> chunk) {
  bool varies_inside = false;
  for (std::size_t j = 0; j < extents.size(); ++j) {
    if (varies_inside && chunk[j] < extents[j]) return false;
    if (std::min(chunk[j], extents[j]) > 1) varies_inside = true;
  }
  return true;
}

}  // namespace

DimDyn fold_order_key(std::span<const std::uint64_t> input_shape, std::span<const bool> reduced,
                      std::span<const std::uint64_t> chunk) {
  DimDyn extents, clipped;
  for (std::size_t j = 0; j < input_shape.size(); ++j) {
    if (!reduced[j]) continue;
    // No element folded at all: there is no order to differ.
    if (input_shape[j] == 0) return {};
    extents.push_back(input_shape[j]);
    // A cell is clipped to the axis, so a longer chunk walks alike.
    clipped.push_back(std::min(chunk[j], input_shape[j]));
  }
  if (walks_row_major(extents.span(), clipped.span())) return {};
  return clipped;
}

bool same_fold_order(std::span<const std::uint64_t> input_shape, std::span<const bool> reduced,
                     std::span<const std::uint64_t> a, std::span<const std::uint64_t> b) {
  return fold_order_key(input_shape, reduced, a) == fold_order_key(input_shape, reduced, b);
}

namespace {

// A chunk of whole blocks larger than this is not worth its cache misses:
// the fold reads it again after it was decoded, from memory rather than
// from the core's cache (at 8 MiB a float32 fold cost a fifth more than at
// 2 MiB).
constexpr std::uint64_t kMostReadChunkBytes = std::uint64_t{2} << 20;

std::uint64_t lcm_or_max(std::uint64_t a, std::uint64_t b) {
  return saturating_mul(a / std::gcd(a, b), b);
}

}  // namespace

FoldPlan fold_plan_for(const storage::ArrayStorageAny& input, std::span<const bool> reduced,
                       std::span<const IndexRange> input_region,
                       std::span<const std::uint64_t> chunk_shape, bool order_free) {
  const auto shape = input.shape();
  const auto block = input.block_shape();
  const std::size_t k = shape.size();
  FoldPlan as_walked{make_dim(chunk_shape), {}, {}};
  // Chunks that cut blocks of compressed leaves along a kept axis are walked
  // block by block: walked across the reduced axes first, they would come
  // back to a block only after a sweep of those axes, past what the cache
  // keeps. Any order of the kept cells folds alike.
  const bool own_blocks = reads_blocks_in_place(input) || reads_blocks_beside_repeats(input);
  const auto grouped = [&](FoldPlan plan) {
    if (!own_blocks) return plan;
    DimDyn group = plan.read_chunk;
    bool cuts = false;
    for (std::size_t a = 0; a < k; ++a) {
      const std::uint64_t b = std::max<std::uint32_t>(block[a], 1);
      if (reduced[a] || group[a] >= b || group[a] >= input_region[a].len()) continue;
      group[a] = b;
      cuts = true;
    }
    if (cuts) plan.group = std::move(group);
    return plan;
  };
  // The order to keep: cells of the walk's chunks where it is not plain
  // row-major, none for an order-free fold, which takes any chunks. In plain
  // row-major order whole blocks of compressed leaves fold alike where they
  // keep that order (a walk in read-size chunks of blocks larger than that
  // would decode each block once per chunk that the block cache cannot hold).
  const bool in_cells = !order_free && !fold_order_key(shape, reduced, chunk_shape).empty();
  if (!order_free && !in_cells && !own_blocks) return as_walked;
  DimDyn read, cell, cells, cells_read;
  for (std::size_t a = 0; a < k; ++a) {
    const std::uint64_t len = input_region[a].len();
    if (len == 0) return as_walked;
    const std::uint64_t b = std::max<std::uint32_t>(block[a], 1);
    if (!reduced[a] || !in_cells) {
      read.push_back(saturating_mul(ceil_div(chunk_shape[a], b), b));
      continue;
    }
    // Whole cells and whole blocks; a reduced axis is read whole by the walk.
    const std::uint64_t unit = std::min(chunk_shape[a], len);
    read.push_back(lcm_or_max(unit, b));
    cell.push_back(unit);
    cells.push_back(ceil_div(len, unit));
    cells_read.push_back(ceil_div(std::min(read.back(), len), unit));
  }
  // Chunks of cells, in row-major order of chunks, keep the cells' row-major
  // order only where every reduced axis after one a chunk holds several cells
  // along is held whole.
  bool varies = false;
  std::size_t j = 0;
  for (std::size_t a = 0; a < k && in_cells; ++a) {
    if (!reduced[a]) continue;
    if (varies && cells_read[j] < cells[j]) {
      read[a] = input_region[a].len();
      cells_read[j] = cells[j];
    }
    varies = varies || cells_read[j] > 1;
    ++j;
  }
  const auto bytes_of = [&](std::size_t skipped) {
    std::uint64_t bytes = input.dtype().itemsize();
    for (std::size_t a = 0; a < k; ++a) {
      if (a != skipped) bytes = saturating_mul(bytes, std::min(read[a], input_region[a].len()));
    }
    return bytes;
  };
  // Chunks too large are cut along the kept axes, the first ones first (the
  // runs along the last stay long), as they fold alike however cut: into
  // whole blocks where one fits, else into equal parts of a block, which the
  // walk takes one after another while the block is at hand. The walk's
  // chunks would cut them thinner still, and so many that no plan follows
  // them to keep the blocks they come back to. Where the order is one of
  // cells, parts of blocks come last: a chunk of whole blocks and cells spans
  // every block its cells cross along the reduced axes, more than a call's
  // share of the cache keeps from one part to the next, so it is first cut
  // to as many cells as fit along the first reduced axis a chunk holds
  // several of, the blocks at its edges shared by two chunks in a row.
  const auto cut_kept = [&](bool into_parts) {
    for (std::size_t a = 0; a < k && bytes_of(k) > kMostReadChunkBytes; ++a) {
      if (reduced[a]) continue;
      const std::uint64_t fit =
          std::max<std::uint64_t>(kMostReadChunkBytes / std::max<std::uint64_t>(bytes_of(a), 1), 1);
      const std::uint64_t b = std::max<std::uint32_t>(block[a], 1);
      const std::uint64_t along = std::min(read[a], input_region[a].len());
      if (fit >= b || !into_parts) {
        read[a] = std::max<std::uint64_t>(fit / b, 1) * b;
      } else {
        read[a] = ceil_div(along, ceil_div(along, fit));
      }
    }
  };
  cut_kept(!in_cells);
  if (in_cells && bytes_of(k) > kMostReadChunkBytes) {
    j = 0;
    for (std::size_t a = 0; a < k; ++a) {
      if (!reduced[a]) continue;
      if (cells_read[j] > 1) {
        const std::uint64_t fit = kMostReadChunkBytes / std::max<std::uint64_t>(bytes_of(a), 1);
        read[a] = std::max<std::uint64_t>(fit / cell[j], 1) * cell[j];
        break;
      }
      ++j;
    }
    cut_kept(true);
  }
  if (bytes_of(k) > kMostReadChunkBytes || read == as_walked.read_chunk) return grouped(as_walked);
  if (!order_free && !in_cells && !fold_order_key(shape, reduced, read.span()).empty())
    return grouped(as_walked);
  return grouped({read, cell, {}});
}

bool reads_blocks_in_place(const storage::ArrayStorageAny& node) {
  return storage::leaves_read_in_place(node).has_value();
}

// An anomaly from a broadcast climatology: in read-size chunks the leaves'
// blocks would be copied out of the cache in small tiles, and the repeated
// rows read a short run at a time.
bool reads_blocks_beside_repeats(const storage::ArrayStorageAny& node) {
  const auto leaves = storage::leaves_read_in_place(node, true);
  return leaves && !leaves->empty() && std::ranges::all_of(*leaves, [&](const auto* leaf) {
           return std::ranges::equal(leaf->block_shape(), node.block_shape());
         });
}

namespace {

// Blocks of `block` that a box of `extents` crosses at most, saturating.
std::uint64_t blocks_crossed(std::span<const std::uint64_t> extents,
                             std::span<const std::uint32_t> block) {
  std::uint64_t count = 1;
  for (std::size_t k = 0; k < extents.size(); ++k) {
    const std::uint64_t b = std::max<std::uint32_t>(block[k], 1);
    // A box not aligned to the grid reaches one block further.
    const std::uint64_t along = std::min(ceil_div(extents[k], b) + 1, extents[k]);
    count = saturating_mul(count, std::max<std::uint64_t>(along, 1));
  }
  return count;
}

}  // namespace

ReductionWalk::ReductionWalk(const storage::ArrayStorageAny& input, std::span<const bool> reduced,
                             storage::Region region, std::span<const std::uint64_t> chunk_shape,
                             std::span<const std::uint64_t> group)
    : reduced_(reduced),
      itemsize_(input.dtype().itemsize()),
      region_(region),
      chunk_shape_(make_dim(chunk_shape)) {
  const auto shape = input.shape();
  const std::size_t k = shape.size();
  if (reduced.size() != k) contract_violation("ReductionWalk: reduced flags differ from ndim");
  input_region_ = input_region_of(shape, reduced, region);

  // The running count must not wrap.
  DimDyn reduced_extents;
  for (std::size_t a = 0; a < k; ++a)
    if (reduced[a]) reduced_extents.push_back(shape[a]);
  const auto total = try_product(reduced_extents);
  if (!total) {
    raise(ErrorKind::InvalidArgument,
          "reduced extents {} hold more than 2^64 elements per output element",
          shape_text(reduced_extents.span()));
  }
  reduced_total_ = *total;
  if (chunk_shape_.size() != k || (!group.empty() && group.size() != k))
    contract_violation("ReductionWalk: chunk rank");

  // The input box one sweep of the middle walk reads in either order: the
  // middle axes whole, the outer ones one cell.
  DimDyn kept_sweep, reduced_sweep;
  bool some_empty = false;
  for (std::size_t a = 0; a < k; ++a) {
    const std::uint64_t len = input_region_[a].len();
    const std::uint64_t cell = std::min(chunk_shape_[a], len);
    some_empty = some_empty || len == 0;
    if (reduced[a]) {
      kept_sweep.push_back(cell);
      reduced_sweep.push_back(len);
      reduced_ranges_.push_back(input_region_[a]);
      reduced_chunk_.push_back(chunk_shape_[a]);
    } else {
      const std::uint64_t g = group.empty() ? chunk_shape_[a] : group[a];
      if (g < chunk_shape_[a]) contract_violation("ReductionWalk: group cuts a chunk");
      grouped_ = grouped_ || g != chunk_shape_[a];
      kept_sweep.push_back(len);
      reduced_sweep.push_back(std::min(g, len));
      kept_ranges_.push_back(input_region_[a]);
      kept_chunk_.push_back(chunk_shape_[a]);
      kept_group_.push_back(g);
    }
  }
  const auto block = input.block_shape().span();
  kept_outer_ = !some_empty && blocks_crossed(reduced_sweep.span(), block) <
                                   blocks_crossed(kept_sweep.span(), block);
  outer_ = kept_outer_ ? CellWalk(kept_ranges_.span(), kept_group_.span())
                       : CellWalk(reduced_ranges_.span(), reduced_chunk_.span());

  region_strides_.resize(region.size());
  std::uint64_t stride = 1;
  for (std::size_t j = region.size(); j-- > 0;) {
    region_strides_[j] = stride;
    stride *= region[j].len();  // the request checks bound the product
  }
}

DimDyn ReductionWalk::axis_order() const {
  // Grouped, each group's chunks are walked reduced cells first (the groups
  // span the reduced axes where the kept groups are outer).
  DimDyn order;
  for (const bool outer_reduced : {!kept_outer_ || grouped_, kept_outer_ && !grouped_}) {
    for (std::size_t a = 0; a < reduced_.size(); ++a)
      if (reduced_[a] == outer_reduced) order.push_back(a);
  }
  return order;
}

DimDyn ReductionWalk::group() const {
  DimDyn group;
  if (!grouped_) return group;
  std::size_t j = 0, q = 0;
  for (std::size_t a = 0; a < reduced_.size(); ++a) {
    if (reduced_[a]) {
      group.push_back(kept_outer_ ? std::max<std::uint64_t>(input_region_[a].end, 1)
                                  : reduced_chunk_[j]);
      ++j;
    } else {
      group.push_back(kept_group_[q++]);
    }
  }
  return group;
}

void ReductionWalk::start_outer_cell() {
  middle_ = kept_outer_ ? CellWalk(reduced_ranges_.span(), reduced_chunk_.span())
                        : CellWalk(kept_ranges_.span(), kept_group_.span());
  if (kept_outer_) {
    count_ = 0;
    holds_values_ = false;
  }
}

void ReductionWalk::start_middle_cell() {
  // The kept cells of the group, laid from its own start.
  const CellWalk& groups = kept_outer_ ? outer_ : middle_;
  DimDyn origin;
  for (std::size_t q = 0; q < kept_group_.size(); ++q)
    origin.push_back(groups.cell()[q].start / kept_group_[q] * kept_group_[q]);
  inner_ = CellWalk(groups.cell(), kept_chunk_.span(), origin.span());
}

void ReductionWalk::close_reduced_cell() {
  std::uint64_t p = 1;
  for (auto r : reduced_cells().cell())
    p *= r.len();
  count_ += p;
  if (p != 0) holds_values_ = true;
}

bool ReductionWalk::next() {
  if (finished_) return false;
  while (!inner_.next()) {
    // Every chunk of the middle cell was handed out.
    if (in_middle_ && kept_outer_) close_reduced_cell();
    in_middle_ = false;
    while (!(in_outer_ && middle_.next())) {
      if (in_outer_ && !kept_outer_) close_reduced_cell();
      if (!outer_.next()) {
        finished_ = true;
        // Every kept cell folded every reduced cell.
        if (in_outer_ && kept_outer_) count_ = reduced_total_;
        return false;
      }
      in_outer_ = true;
      start_outer_cell();
    }
    in_middle_ = true;
    start_middle_cell();
  }
  check_interrupt();
  build_chunk();
  return true;
}

void ReductionWalk::build_chunk() {
  const auto outer = reduced_cells().cell();
  const auto inner = inner_.cell();
  chunk_region_.clear();
  DimDyn lens;
  std::size_t r = 0, q = 0;
  for (bool is_reduced : reduced_) {
    chunk_region_.push_back(is_reduced ? outer[r++] : inner[q++]);
    lens.push_back(chunk_region_.back().len());
  }
  chunk_bytes_ = mul_or_raise(product_or_raise(lens, "reduction chunk size"), itemsize_,
                              "reduction chunk size");
  const DimDyn strides = storage::contiguous_strides(lens.span(), itemsize_);

  layout_ = ChunkLayout{};
  std::size_t j = 0;
  for (std::size_t a = 0; a < reduced_.size(); ++a) {
    if (reduced_[a]) {
      layout_.run_extents.push_back(lens[a]);
      layout_.run_strides.push_back(strides[a]);
    } else {
      layout_.kept_extents.push_back(lens[a]);
      layout_.kept_strides.push_back(strides[a]);
      layout_.slot_strides.push_back(region_strides_[j]);
      layout_.first_slot += (chunk_region_[a].start - region_[j].start) * region_strides_[j];
      ++j;
    }
  }
}

}  // namespace nuv::ops::reduction
