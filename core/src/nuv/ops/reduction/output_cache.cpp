// Whether a reduction read goes through the job's kept outputs, how a whole
// output is computed (into memory, or compressed past the budget), and the
// copy of the requested region out of it.
#include "nuv/ops/reduction/output_cache.hpp"

#include <algorithm>
#include <memory>
#include <new>

#include "nuv/error.hpp"
#include "nuv/ops/reduction/walk.hpp"
#include "nuv/shape/nd_copy.hpp"
#include "nuv/storage/compaction.hpp"
#include "nuv/storage/compressed.hpp"
#include "nuv/storage/read_context.hpp"
#include "nuv/util/allocation.hpp"
#include "nuv/util/checked.hpp"

namespace nuv::ops::reduction {

namespace {

using storage::copy_region;
using storage::ReductionOutputStore;
using Note = ReductionOutputStore::Note;

using FillRegion = std::function<void(storage::Region, std::span<std::byte>)>;

// The node's output as compaction reads it into a temporary, region by region.
class OutputSource final : public storage::ArrayStorage {
 public:
  OutputSource(const CacheableReduction& node, FillRegion fill)
      : node_(node), fill_(std::move(fill)) {}

  void read_data(storage::Region region, std::span<std::byte> out,
                 storage::ReadContext&) const override {
    if (storage::check_read_request(region, node_.shape, node_.dtype, out) == 0) return;
    fill_(region, out);
  }
  std::span<const std::uint64_t> shape() const override { return node_.shape; }
  const Dtype& dtype() const override { return node_.dtype; }
  storage::ArraySpec spec() const override { return node_.spec; }

 private:
  const CacheableReduction& node_;
  FillRegion fill_;
};

// The largest block of a temporary cut to the parts the tree asks for.
constexpr std::uint64_t kMostPartBlockBytes = std::uint64_t{1} << 20;

// The fold bytes (output and state) of a chunk of a compressed temporary at most.
constexpr std::uint64_t kMostFoldChunkBytes = std::uint64_t{8} << 20;

// The whole output in a temporary of the job: a stage file, else compressed
// in memory at the fastest level. Its blocks are the parts the tree asks for
// (`part`, the extents of a request), cut to at most kMostPartBlockBytes, so
// that a part read back decodes about its own bytes, not rows of blocks that
// evict the input's from the decoded-block cache. It is folded in bands of
// whole leading rows, as many as kMostFoldChunkBytes holds: each chunk folds
// all of the input under it, so chunks as narrow as the parts would each
// decode the input's blocks they cut across again (a reshape's, folded in
// its sources' order). The chunks change no bits: `fill` fixes the order
// each element is folded in.
std::shared_ptr<const storage::ArrayStorage> compress(const CacheableReduction& node,
                                                      FillRegion fill,
                                                      std::span<const std::uint64_t> part,
                                                      storage::ReadContext& ctx) {
  const storage::ArrayStorageAny source(
      std::make_shared<const OutputSource>(node, std::move(fill)));
  storage::ArrayParams params;
  params.set_level(1);
  const bool by_part = !part.empty();
  if (by_part) {
    // A larger part is cut in halves along its longest axis until a block
    // holds it: blocks of the default shape (whole rows) would each hold a
    // sliver of a strip of columns, and every strip would read them all.
    DimDyn extents;
    for (auto e : part)
      extents.push_back(std::max<std::uint64_t>(e, 1));
    const auto bytes_of = [&] {
      return saturating_mul(try_product(extents.span()).value_or(UINT64_MAX),
                            node.dtype.itemsize());
    };
    while (bytes_of() > kMostPartBlockBytes) {
      std::uint64_t& longest = *std::max_element(extents.begin(), extents.end());
      if (longest == 1) break;
      longest = ceil_div(longest, 2);
    }
    BlockShape block;
    for (auto e : extents)
      block.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(e, UINT32_MAX)));
    params.set_block_shape(block.span());
    storage::BlockShapeTags tags;
    tags.resize(part.size(), storage::BlockShapeTag::Fixed);
    params.set_block_shape_tag(tags.span());
  }
  storage::CompactionPlan plan = storage::plan_compaction(source, params);
  if (by_part) {
    const std::uint64_t row_bytes = saturating_mul(
        node.bytes_per_element, try_product(node.shape.subspan(1)).value_or(UINT64_MAX));
    const std::uint64_t rows_per_block = std::max<std::uint64_t>(plan.block_shape[0], 1);
    const std::uint64_t block_row_bytes =
        std::max<std::uint64_t>(saturating_mul(row_bytes, rows_per_block), 1);
    const std::uint64_t grid_rows = std::max<std::uint64_t>(plan.block_grid[0], 1);
    DimDyn chunk_blocks;
    chunk_blocks.push_back(
        std::clamp<std::uint64_t>(kMostFoldChunkBytes / block_row_bytes, 1, grid_rows));
    for (std::size_t k = 1; k < part.size(); ++k)
      chunk_blocks.push_back(std::max<std::uint64_t>(plan.block_grid[k], 1));
    plan.set_chunk_blocks(chunk_blocks.span());
  }
  // Unencoded in a temporary file where one can be written: as compressed
  // bytes the output would sit in memory, past the budget, and cost an
  // encode and a decode per read of each block.
  std::optional<storage::ArrayStorageAny> blocks;
  if (storage::ReadJob* job = ctx.job()) {
    try {
      blocks = job->stage_blocks(source, plan, ctx);
    } catch (const Error& e) {
      if (e.kind() != ErrorKind::Io) throw;
    }
  }
  if (!blocks) blocks = storage::compact_as_planned(source, plan, ctx);
  return std::make_shared<const storage::CompactReadAgain>(*blocks->as_compact());
}

void serve(const ReductionOutputStore::Kept& kept, const CacheableReduction& node,
           storage::Region region, const OutputBuffer& out, storage::ReadContext& ctx) {
  storage::note_plan(ctx, node.self, storage::Strategy::OutputKept);
  if (kept.compressed == nullptr) {
    copy_region(kept.bytes, node.shape, node.dtype.itemsize(), region, out.data, out.strides);
  } else if (!kept.compressed->read_data_strided(region, out.data, out.strides, ctx)) {
    const std::uint64_t itemsize = node.dtype.itemsize();
    const DimDyn extents = storage::region_extents(region);
    codec::TmpBuf buffer =
        ctx.pool().get(storage::region_nitems(region) * itemsize, node.dtype.alignment());
    kept.compressed->read_data(region, buffer.span(), ctx);
    const DimDyn strides = storage::contiguous_strides(extents.span(), itemsize);
    nd_copy(buffer.data(), out.data, extents.span(), strides.span(), out.strides, itemsize);
  }
}

// Runs `compute`, which folds more than a request, and returns what it
// returns. A failure there may lie outside the request (a zero divisor in
// another column): the node is refused and nothing returned, so that the
// request is folded alone and fails or not as it would.
template <class Compute>
std::optional<bool> unless_refused(ReductionOutputStore& outputs, std::uint64_t node,
                                   Compute compute) {
  try {
    return compute();
  } catch (const Error&) {
  } catch (const std::bad_alloc&) {
  }
  outputs.refuse(node);
  return std::nullopt;
}

// The key outputs are kept under: the fold order every request folds in
// (the whole's, chunk_shape_for), none where no order changes the bits (a
// maximum, an integer sum).
DimDyn order_of(const CacheableReduction& node) {
  if (node.order_free) return {};
  const storage::RegionVec all = storage::full_region(node.shape);
  return fold_order_key(node.input.shape(), node.reduced,
                        chunk_shape_for(node.input, node.reduced, all.span()).span());
}

// The fold bytes (output and state) of a band at most.
constexpr std::uint64_t kBandBytes = std::uint64_t{32} << 20;

// A reader that takes an output too large to keep in parts cutting across
// the input's sources (a materialisation in chunks) is served from bands of
// whole leading rows, each folded once: folded alone, every part would plan
// and read the sources' blocks under it again. Bands are folded only while
// the reader asks for most of what they hold, so one that jumps about folds
// its parts alone. False where the request is left to fold alone.
bool read_through_band(const CacheableReduction& node, storage::Region region,
                       const OutputBuffer& out, std::span<const std::uint64_t> order,
                       const FoldRegion& fold, storage::ReadContext& ctx) {
  if (node.shape.empty()) return false;
  ReductionOutputStore& outputs = ctx.job()->reduction_outputs();
  const std::uint64_t itemsize = node.dtype.itemsize();
  const storage::IndexRange rows = region[0];
  ReductionOutputStore::Partial band = outputs.find_partial(node.id, order);
  const bool fold_band = !band.holds(rows.start, rows.end);
  if (fold_band) {
    // A large part folds alone as fast, and without the copy out of a band;
    // so does one whose output outweighs the input folded into it (three
    // uint8 summed into a uint64), where that copy costs more than a band
    // saves.
    const std::uint64_t part_bytes = storage::region_nitems(region) * node.bytes_per_element;
    if (part_bytes > kBandBytes / 4) return false;
    const std::uint64_t folded_bytes = saturating_mul(
        node.input.dtype().itemsize(), reduced_count(node.input.shape(), node.reduced));
    if (node.dtype.itemsize() > folded_bytes) return false;
    if (band.folded / 2 > outputs.items_asked(node.id)) return false;
    // Within the whole output's count, which the caller checked.
    const std::uint64_t row_items = *try_product(node.shape.subspan(1));
    const std::uint64_t row_bytes = std::max<std::uint64_t>(row_items * node.bytes_per_element, 1);
    // At most half of what the budget leaves: the fold keeps source blocks
    // decoded too. One row at least, where it fits: parts of a row larger
    // than a band would each be folded alone, and a reader that asks each
    // part once per sweep over the input (a year at a time) folds them again
    // and again.
    std::uint64_t count =
        std::min(std::max<std::uint64_t>(kBandBytes / row_bytes, 1), node.shape[0] - rows.start);
    while (count >= rows.len() && !outputs.fits_in_memory(2 * count * row_bytes))
      count /= 2;
    if (count < rows.len()) return false;
    storage::RegionVec whole = storage::full_region(node.shape);
    whole[0] = {rows.start, rows.start + count};
    const DimDyn chunk = chunk_shape_for(node.input, node.reduced, whole.span());
    AlignedBytes bytes = outputs.take_partial(node.id, order);
    allocating(count * row_items * itemsize, "a reduction output",
               [&] { bytes.resize_uninit(count * row_items * itemsize); });
    // The band is held while it is folded, before the store keeps it.
    ctx.job()->within(ctx, {.state = bytes.size()},
                      [&] { fold(whole.span(), bytes.span(), chunk.span()); });
    band = outputs.hold(node.id, order, rows.start, count, count * row_items, std::move(bytes));
  }
  copy_region(band.bytes, node.shape, itemsize, region, out.data, out.strides, band.first);
  if (fold_band) outputs.write_band_through(node.id, order, node.self);
  storage::note_plan(ctx, node.self, storage::Strategy::OutputInBands);
  return true;
}

// The leading rows of a whole output folded at once into memory: all of
// them where the output and the whole fold's state fit the budget; else,
// where the output fits beside the state of a band of its rows, the most
// rows whose state takes at most half of what the output leaves (the fold
// keeps source blocks decoded too); else 0, and the output is compressed.
std::uint64_t rows_folded_in_memory(const CacheableReduction& node, std::uint64_t output_bytes,
                                    std::uint64_t fold_bytes, const ReductionOutputStore& outputs) {
  // Not empty: the caller's request lies within it.
  const std::uint64_t rows = node.shape.empty() ? 1 : node.shape[0];
  if (outputs.fits_in_memory(fold_bytes)) return rows;
  if (node.shape.empty()) return 0;
  // Within the whole fold's bytes, which the caller checked.
  const std::uint64_t row_state = (fold_bytes - output_bytes) / rows;
  const auto fits = [&](std::uint64_t band) {
    return outputs.fits_in_memory(output_bytes + 2 * band * row_state);
  };
  std::uint64_t lo = 0, hi = rows;  // fits(lo) or lo == 0; !fits(hi)
  while (hi - lo > 1) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    (fits(mid) ? lo : hi) = mid;
  }
  return lo;
}

// Folds the whole output `all` into `out` in bands of `rows` leading rows,
// each walked in chunks of `chunk` as the whole is: every output element
// meets its elements in the same order, so the bits are the whole fold's.
void fold_in_bands(storage::Region all, std::uint64_t rows, std::span<std::byte> out,
                   std::span<const std::uint64_t> chunk, const FoldRegion& fold) {
  if (all.empty() || rows >= all[0].end) {
    fold(all, out, chunk);
    return;
  }
  const std::uint64_t row_bytes = out.size() / all[0].end;
  storage::RegionVec band(all);
  for (std::uint64_t first = 0; first < all[0].end; first += rows) {
    band[0] = {first, std::min(first + rows, all[0].end)};
    fold(band.span(), out.subspan(first * row_bytes, band[0].len() * row_bytes), chunk);
  }
}

// The bytes of the input's blocks a fold of the output's `region` decodes,
// where the job can tell.
std::optional<std::uint64_t> input_bytes_under(const CacheableReduction& node,
                                               storage::Region region, storage::ReadJob& job) {
  return job.decoded_bytes_under(node.input,
                                 input_region_of(node.input.shape(), node.reduced, region).span());
}

// Whether `parts` parts, each decoding `part` bytes of the input's blocks,
// decode the `whole` output's more than twice over: parts that cut across
// those blocks (the months of a reshaped stack under a transpose, strips of
// columns across blocks that span many) decode each of them once per part.
bool decode_more_than_twice(std::uint64_t parts, std::uint64_t part, std::uint64_t whole) {
  return saturating_mul(parts, part) > saturating_mul(whole, 2);
}

// A walk over the input's leading rows beside the reduction along its other
// axes (`(a - mean(a, (1, 2))) / std(a, (1, 2))`) reads the blocks each part
// folds right after asking for it: a whole output folded first would decode
// every block once more. The whole output is held instead and its rows are
// folded as the walk first asks for them, in bands of the input's block rows
// whose blocks stay decoded for the walk; each row is folded once, in any
// order, and the output is kept whole once every row is. False, having
// folded nothing, where the leading axis is reduced, the blocks do not line
// up with rows, the output is not held already and the request asks for half
// of it or more, or the output and its fold's state pass the budget.
bool read_beside_walk(const CacheableReduction& node, storage::Region region,
                      const OutputBuffer& out, std::span<const std::uint64_t> order,
                      std::uint64_t output_bytes, std::uint64_t fold_bytes, const FoldRegion& fold,
                      storage::ReadContext& ctx) {
  storage::ReadJob& job = *ctx.job();
  if (node.shape.empty() || node.reduced.empty() || node.reduced[0]) return false;
  // Only over compressed leaves read in place, whose blocks are what the walk
  // reads next: over a deeper tree (a chain with a mean removed at every
  // level) the bands cost more than the pass they spare.
  if (!reads_blocks_in_place(node.input)) return false;
  ReductionOutputStore& outputs = job.reduction_outputs();
  const std::uint64_t rows = node.shape[0];
  ReductionOutputStore::Partial growing = outputs.find_partial(node.id, order);
  // A band of leading rows is not the whole output.
  if (growing.first != 0 || growing.rows != rows) growing = {};
  if (growing.bytes == nullptr &&
      (job.parts_asked_of(node.self) < 2 || region[0].len() > rows / 2 ||
       !outputs.fits_in_memory(fold_bytes))) {
    return false;
  }
  const std::uint64_t extent = job.block_extent(node.input, 0);
  if (extent == 0) return false;
  if (growing.bytes == nullptr) {
    AlignedBytes bytes(128);
    allocating(output_bytes, "a reduction output", [&] { bytes.resize_uninit(output_bytes); });
    growing = outputs.hold(node.id, order, 0, rows, 0, std::move(bytes));
  }
  std::byte* const whole = growing.bytes;
  const std::uint64_t row_bytes = output_bytes / rows;
  storage::RegionVec band = storage::full_region(node.shape);
  std::uint64_t kept_most = 0;
  // Runs of rows not folded yet, within the input's block rows under the request.
  const std::uint64_t last =
      std::min(saturating_mul(ceil_div(region[0].end, extent), extent), rows);
  for (std::uint64_t row = region[0].start / extent * extent; row < last;) {
    if (growing.rows_done[row] != 0) {
      ++row;
      continue;
    }
    std::uint64_t end = row + 1;
    while (end < last && growing.rows_done[end] == 0)
      ++end;
    band[0] = {row, end};
    const std::uint64_t kept = input_bytes_under(node, band.span(), job).value_or(0);
    kept_most = std::max(kept_most, kept);
    const DimDyn chunk = chunk_shape_for(node.input, node.reduced, band.span());
    job.within(ctx, {.decoded = kept}, [&] {
      const auto keep = storage::install(ctx.keeps_whole_blocks, true);
      fold(band.span(), {whole + row * row_bytes, (end - row) * row_bytes}, chunk.span());
    });
    outputs.rows_folded(node.id, order, row, end);
    row = end;
  }
  storage::note_plan(
      ctx, node.self, storage::Strategy::OutputInBands,
      {.held = kept_most, .left = job.ledger().left(), .parts = job.parts_asked_of(node.self)});
  copy_region(whole, node.shape, node.dtype.itemsize(), region, out.data, out.strides);
  return true;
}

}  // namespace

bool part_asked_again(const CacheableReduction& node, storage::Region region,
                      storage::ReadContext& ctx) {
  storage::ReadJob* job = ctx.job();
  if (job == nullptr) return false;
  const storage::RegionVec all = storage::full_region(node.shape);
  const std::uint64_t whole_items = storage::region_nitems(all.span());
  if (storage::region_nitems(region) == whole_items) return false;
  const std::optional<std::uint64_t> part = input_bytes_under(node, region, *job);
  const std::optional<std::uint64_t> whole = input_bytes_under(node, all.span(), *job);
  if (!part || !whole) return false;
  const Note noted = job->reduction_outputs().note(node.id, region, whole_items);
  // A first part is folded alone unless the walks running now will ask for
  // more of the node: those parts are predicted from their shapes.
  if (noted == Note::First ? job->parts_asked_of(node.self) < 2
                           : noted != Note::Again && noted != Note::Repeated) {
    return false;
  }
  // Parts that each decode most of what the whole does (a run of a reshape
  // above), or that, as many as cover the output, cut across the input's
  // blocks. Parts whose blocks the cache holds share those at their edges
  // with the next part (adjacent strips of a transposing walk): decoded once.
  // It holds them only where they fill half of it at most: a part's fold
  // reads other blocks besides (a nested result from its temporary), which
  // evict them before the next part comes back to them.
  if (*part >= *whole - *whole / 4) return true;
  const std::uint64_t parts = ceil_div(whole_items, storage::region_nitems(region));
  return *part > ctx.block_cache().call_max_bytes() / 2 &&
         decode_more_than_twice(parts, *part, *whole);
}

const std::byte* kept_in_memory(const CacheableReduction& node, storage::Region region,
                                storage::ReadContext& ctx) {
  if (ctx.job() == nullptr) return nullptr;
  const DimDyn order = order_of(node);
  return ctx.job()->reduction_outputs().find(node.id, order.span()).bytes;
}

bool serve_kept(const CacheableReduction& node, storage::Region region, const OutputBuffer& out,
                storage::ReadContext& ctx) {
  if (ctx.job() == nullptr) return false;
  ReductionOutputStore& outputs = ctx.job()->reduction_outputs();
  const DimDyn order = order_of(node);
  const ReductionOutputStore::Kept kept = outputs.find(node.id, order.span());
  const ReductionOutputStore::Partial band =
      kept.bytes != nullptr || kept.compressed != nullptr || node.shape.empty()
          ? ReductionOutputStore::Partial{}
          : outputs.find_partial(node.id, order.span());
  // A 0-d output has no rows, and no band.
  const bool in_band = band.bytes != nullptr && band.holds(region[0].start, region[0].end);
  if (kept.bytes == nullptr && kept.compressed == nullptr && !in_band) return false;
  if (outputs.note(node.id, region, try_product(node.shape).value_or(UINT64_MAX)) ==
      Note::Refused) {
    return false;
  }
  if (in_band) {
    copy_region(band.bytes, node.shape, node.dtype.itemsize(), region, out.data, out.strides,
                band.first);
  } else {
    serve(kept, node, region, out, ctx);
  }
  return true;
}

// How a request of an output the job does not keep yet is read: from bands
// of leading rows where `bands` (tried first), else from the whole output
// folded once where `whole`, else alone.
struct Route {
  bool bands = false;
  bool whole = false;
};

Route route(const CacheableReduction& node, storage::Region region, std::uint64_t whole_count,
            std::uint64_t output_bytes, bool in_memory, Note noted, bool whole_once,
            storage::ReadContext& ctx) {
  storage::ReadJob& job = *ctx.job();
  const std::uint64_t items = storage::region_nitems(region);
  // Folded once whatever the requests so far, into memory or past the
  // budget into a temporary, where the parts the running reads will ask,
  // each folded alone, would read the input more than twice over: each
  // part reads all of the input under it, and a tree that broadcasts the
  // output asks each part again and again.
  const std::uint64_t parts = job.parts_asked_of(node.self);
  if (parts != 0 && decode_more_than_twice(parts, items, whole_count)) return {.whole = true};
  // Where parts cut across the input's sources, a second part means a
  // read of the whole in parts (a materialisation): fold it at once, or
  // past the budget in bands.
  const storage::RegionVec all = storage::full_region(node.shape);
  const bool whole_at_once =
      items < whole_count &&
      plan_in_source_order(node.input, node.reduced, all.span(), ctx) != nullptr;
  // A request of half the output or more folds the whole at most twice its
  // own cost and spares the rest (materialising a result a little larger
  // than a read size asks in two halves); a smaller one folds alone unless
  // the node was asked before.
  const bool most = items >= whole_count - whole_count / 2;
  const bool bands = whole_at_once && !in_memory && !most;
  // Parts that, each folded alone in the input's sources' order, would
  // decode blocks the others decode too are not folded alone, not even the
  // first: from bands where those serve, else from the whole.
  const auto decodes_twice = [&] {
    const std::optional<std::uint64_t> part = input_bytes_under(node, region, job);
    const std::optional<std::uint64_t> whole = input_bytes_under(node, all.span(), job);
    return part && whole && decode_more_than_twice(parts, *part, *whole);
  };
  if (whole_once || (whole_at_once && parts != 0 && decodes_twice()))
    return {.bands = bands, .whole = true};
  if (noted == Note::First && !most) return {};
  // A temporary costs a compression, and memory as large as the output
  // compresses to: only once the tree has read the output more than
  // twice over, which folding each request alone would keep on doing.
  const std::uint64_t asked = job.reduction_outputs().items_asked(node.id);
  const bool asked_twice = asked > whole_count && asked - whole_count > whole_count;
  // A large output is kept only for reads that come back to it.
  const bool small = output_bytes <= ReductionOutputStore::kSmallOutputBytes;
  const bool at_once = whole_at_once && in_memory;
  return {.bands = bands,
          .whole = (small || noted == Note::Repeated || at_once) && (in_memory || asked_twice)};
}

bool read_through_output_cache(const CacheableReduction& node, storage::Region region,
                               const OutputBuffer& out, storage::ReadContext& ctx,
                               const FoldRegion& fold, bool whole_once) {
  if (ctx.job() == nullptr) return false;
  ReductionOutputStore& outputs = ctx.job()->reduction_outputs();
  const auto whole_count = try_product(node.shape);
  if (!whole_count) return false;
  const auto output_bytes = checked_mul(*whole_count, node.dtype.itemsize());
  const auto fold_bytes = checked_mul(*whole_count, node.bytes_per_element);
  if (!output_bytes || !fold_bytes) return false;

  const DimDyn key = order_of(node);
  const std::span<const std::uint64_t> order = key.span();
  ReductionOutputStore::Kept kept = outputs.find(node.id, order);
  if (kept.bytes == nullptr && kept.compressed == nullptr) {
    const auto noted = outputs.note(node.id, region, *whole_count);
    if (noted == Note::Refused) return false;
    if (!whole_once) {
      const std::optional<bool> served = unless_refused(outputs, node.id, [&] {
        return read_beside_walk(node, region, out, order, *output_bytes, *fold_bytes, fold, ctx);
      });
      if (served != false) return served.has_value();
    }
    const std::uint64_t band_rows =
        rows_folded_in_memory(node, *output_bytes, *fold_bytes, outputs);
    const bool in_memory = band_rows > 0;
    const Route how =
        route(node, region, *whole_count, *output_bytes, in_memory, noted, whole_once, ctx);
    if (how.bands) {
      const std::optional<bool> served = unless_refused(
          outputs, node.id, [&] { return read_through_band(node, region, out, order, fold, ctx); });
      if (served != false) return served.has_value();
    }
    if (!how.whole) return false;
    const storage::RegionVec all = storage::full_region(node.shape);
    const DimDyn chunk = chunk_shape_for(node.input, node.reduced, all.span());
    // Computed outside the store: the input's own reads may use it meanwhile.
    storage::note_plan(
        ctx, node.self,
        in_memory ? storage::Strategy::OutputKeptInMemory : storage::Strategy::OutputKeptInFile,
        {.held = in_memory ? *output_bytes : 0, .left = ctx.job()->ledger().left()});
    const DimDyn part = storage::region_extents(region);
    // Whether the request is written already (folded straight into it).
    const std::optional<bool> written = unless_refused(outputs, node.id, [&] {
      if (in_memory) {
        AlignedBytes bytes(128);
        allocating(*output_bytes, "a reduction output",
                   [&] { bytes.resize_uninit(*output_bytes); });
        // The output is held while it is folded, before the store keeps it.
        ctx.job()->within(ctx, {.state = *output_bytes}, [&] {
          fold_in_bands(all.span(), band_rows, bytes.span(), chunk.span(), fold);
        });
        kept.bytes = outputs.keep(node.id, order, std::move(bytes));
        return false;
      }
      // A request of the whole is folded straight into the caller's buffer.
      if (storage::region_nitems(region) == *whole_count) {
        fold(all.span(), {out.data, *output_bytes}, chunk.span());
        const auto copy = [&](storage::Region r, std::span<std::byte> o) {
          const DimDyn o_strides =
              storage::contiguous_strides(storage::region_extents(r).span(), node.dtype.itemsize());
          copy_region(out.data, node.shape, node.dtype.itemsize(), r, o.data(), o_strides.span());
        };
        outputs.keep(node.id, order, compress(node, copy, part.span(), ctx));
        return true;
      }
      const auto fold_in_chunk = [&](storage::Region r, std::span<std::byte> o) {
        fold(r, o, chunk.span());
      };
      kept.compressed =
          outputs.keep(node.id, order, compress(node, fold_in_chunk, part.span(), ctx));
      return false;
    });
    if (written != false) return written.has_value();
  }
  serve(kept, node, region, out, ctx);
  return true;
}

}  // namespace nuv::ops::reduction
