// The one lazy node of every reduction: a typed input, the reduced axes, the
// output shape and layout, and the read that folds the input chunk by chunk
// into one accumulator per output element.
#pragma once

#include <concepts>

#include <algorithm>
#include <optional>
#include <span>

#include "nuv/element_type.hpp"
#include "nuv/ops/into_type.hpp"
#include "nuv/ops/reduction/args.hpp"
#include "nuv/ops/reduction/fold.hpp"
#include "nuv/ops/reduction/output_cache.hpp"
#include "nuv/ops/reduction/walk.hpp"
#include "nuv/shape/nd_copy.hpp"
#include "nuv/storage/block_edges.hpp"
#include "nuv/storage/read_context.hpp"
#include "nuv/storage/read_data.hpp"
#include "nuv/util/checked.hpp"

namespace nuv::ops::reduction {

// What a reduction does to its elements. It is made from the call's Args as
// `K{args}`, which also name the reduced axes. Each output element's
// accumulator starts at init() and folds its elements in order, each with the
// count of elements folded before it; finish(acc, n) makes the output of n
// elements. kInPlace: the accumulator lives in the output slot (so it has the
// output's size), else in a state buffer beside it. kFinishIsIdentity: finish
// can be skipped. kHasEmptyResult: a reduced axis of length 0 is accepted, and
// every output is empty() then.
template <class K>
concept ReductionKind = requires(const K& kind, const typename K::Args& args, typename K::Acc acc,
                                 typename K::Input x, std::uint64_t count) {
  typename K::Output;
  K{args};
  { reduced_axes_of(args) } -> std::convertible_to<std::span<const std::uint64_t>>;
  { kind.init() } -> std::same_as<typename K::Acc>;
  { kind.fold(acc, x, count) } -> std::same_as<typename K::Acc>;
  { kind.finish(acc, count) } -> std::same_as<typename K::Output>;
  requires(!K::kInPlace || sizeof(typename K::Acc) == sizeof(typename K::Output));
  requires(!K::kHasEmptyResult || requires { kind.empty(); });
  { K::kFinishIsIdentity } -> std::convertible_to<bool>;
};

// What the constructors derive from the input and the axes.
struct ReducedShape {
  ReducedAxes reduced;
  DimDyn shape;
  storage::BlockLayout layout;
};

// Throws InvalidArgument "axis {} out of bounds for array of ndim {}",
// "duplicate axis {}" and, with reject_empty, "reduction on empty dimension
// not supported".
ReducedShape reduce_shape(const storage::ArrayStorageAny& input,
                          std::span<const std::uint64_t> axes, bool reject_empty);

// Output and state of one pass of a fold that keeps state beside its output:
// what a core's cache holds beside the source slab folded into it.
inline constexpr std::uint64_t kPassBandBytes = std::uint64_t{4} << 20;

template <ReductionKind Kind>
class ReductionOp final : public storage::ArrayStorage {
 public:
  using Input = typename Kind::Input;
  using Acc = typename Kind::Acc;
  using Output = typename Kind::Output;
  // What a fold holds beside each output item while bands of the output fold
  // in turn: the item's accumulator, twice where one band's state is kept
  // while the next one's is made.
  static constexpr std::uint64_t kBandStateBytes = Kind::kInPlace ? 0 : 2 * sizeof(Acc);
  static_assert(alignof(Acc) <= 8);

  ReductionOp(IntoType<Input> input, std::span<const std::uint64_t> axes, Kind kind = {})
      : input_(std::move(input)),
        dtype_(Ty<Output>::dtype()),
        kind_(std::move(kind)),
        reduced_(reduce_shape(input_.inner(), axes, !Kind::kHasEmptyResult)) {}

  void read_data(storage::Region region, std::span<std::byte> out,
                 storage::ReadContext& ctx) const override {
    const std::uint64_t nout = storage::check_read_request(region, shape(), dtype_, out);
    if (nout == 0) return;
    if (read_kept(region, out, ctx)) return;
    const DimDyn chunk_shape = chunk_shape_for(input_.inner(), reduced_.reduced.span(), region);
    fold_region(region, out, ctx, chunk_shape.span());
  }
  std::optional<Footprint> footprint(storage::Region region) const override {
    return Footprint{&input_.inner(),
                     input_region_of(input_.inner().shape(), reduced_.reduced.span(), region),
                     reduced_.reduced.span(), kBandStateBytes};
  }
  // A reader that takes a cell of its output at once (materialisation) gets
  // it from one fold where the input's sources are read in their own order:
  // folded chunk by chunk, each chunk would decode the source blocks under
  // the whole cell again. Parts of a kept output are copied out at once.
  bool read_data_strided(storage::Region region, std::byte* out,
                         std::span<const std::uint64_t> out_strides,
                         storage::ReadContext& ctx) const override {
    const std::uint64_t nout = storage::region_nitems(region);
    if (nout == 0) return false;
    const DimDyn extents = storage::region_extents(region);
    const DimDyn strides = storage::contiguous_strides(extents.span(), sizeof(Output));
    // A part that is one run of the output is read in place.
    bool run = reinterpret_cast<std::uintptr_t>(out) % alignof(Output) == 0;
    for (std::size_t k = 0; k < extents.size(); ++k)
      run = run && (extents[k] == 1 || out_strides[k] == strides[k]);
    if (serve_kept(cacheable(), region, {out, out_strides}, ctx)) return true;
    if (!plan_in_source_order(input_.inner(), reduced_.reduced.span(), region, ctx)) return false;
    if (run) {
      read_data(region, {out, nout * sizeof(Output)}, ctx);
      return true;
    }
    codec::TmpBuf cell = ctx.pool().get(mul_or_raise(nout, sizeof(Output), "reduction cell size"),
                                        dtype_.alignment());
    read_data(region, cell.span(), ctx);
    nd_copy(cell.data(), out, extents.span(), strides.span(), out_strides, sizeof(Output));
    return true;
  }
  const std::byte* held_in_memory(storage::Region region,
                                  storage::ReadContext& ctx) const override {
    return kept_in_memory(cacheable(), region, ctx);
  }
  // Read in parts, an output too large to keep would be folded band by band
  // and copied out of each, and parts of one that is not would each decode
  // the input's blocks under them again; folded here, its bytes are the
  // caller's. State kept beside the output (a variance's moments, an exact
  // integer sum) is folded in passes over bands of leading rows, each
  // straight into its place: a band's state stays in cache while every
  // source slab folds into it, where a whole output's state would be swept
  // once per slab. Bands share one plan, so that blocks at their edges are
  // decoded once. Below views that remap positions the sources are read in
  // their own order; over any other input the bands are walked in chunks,
  // where every part would fold its elements in the same order.
  bool read_in_one_pass(storage::Region region, std::span<std::byte> out,
                        storage::ReadContext& ctx) const override {
    storage::ReadJob* job = ctx.job();
    const std::uint64_t nout = storage::region_nitems(region);
    if (job == nullptr || nout == 0) return false;
    const storage::ArrayStorageAny& input = input_.inner();
    // A part of an output the job keeps already is copied out of it.
    const DimDyn strides =
        storage::contiguous_strides(storage::region_extents(region).span(), sizeof(Output));
    if (serve_kept(cacheable(), region, {out.data(), strides.span()}, ctx)) return true;
    // A part that decodes about what the whole does (a run of a reshape
    // above) or more than its share (a strip across blocks), asked after
    // another, is cut out of the whole output, folded once for it and the
    // parts after it.
    if (part_asked_again(cacheable(), region, ctx) && read_kept(region, out, ctx, true)) {
      return true;
    }
    const std::uint64_t all_rows = region.empty() ? 1 : region[0].len();
    const std::uint64_t row_items = nout / all_rows;
    std::uint64_t rows = all_rows;
    // What the fold keeps beside each output item, under the kind it takes
    // (a bounded mean of narrow integers keeps nothing: no bands).
    const std::uint64_t acc_bytes = state_bytes_per_element();
    if (acc_bytes > 0) {
      rows = std::clamp<std::uint64_t>(kPassBandBytes / (row_items * (acc_bytes + sizeof(Output))),
                                       1, rows);
      // Half of what the budget leaves at most: the fold keeps source blocks
      // decoded too.
      while (rows > 0 && !job->reduction_outputs().fits_in_memory(rows * row_items * 2 * acc_bytes))
        rows /= 2;
      if (rows == 0) return false;
    }
    storage::RegionVec band(region);
    // Where set, bands end at multiples of this: the next one within `rows`,
    // or past it where `rows` is shorter.
    std::uint64_t cut = 0;
    const auto for_each_band = [&](auto&& f) {
      if (region.empty()) return f();
      for (std::uint64_t first = region[0].start; first < region[0].end;) {
        std::uint64_t end = first + rows;
        if (cut > 0) {
          const std::uint64_t next = (first / cut + 1) * cut;
          end = rows < cut ? std::min(end, next) : std::max(end / cut * cut, next);
        }
        end = std::min(end, region[0].end);
        band[0] = {first, end};
        if (!f()) return false;
        first = end;
      }
      return true;
    };
    // Every band is planned before any is folded, so that a refusal writes nothing.
    std::optional<DimDyn> nested;
    const auto chunk_of = [&] {
      if (nested) return *nested;
      return chunk_shape_for(input, reduced_.reduced.span(), band.span());
    };
    const auto in_order = [&] {
      return fold_order_key(input.shape(), reduced_.reduced.span(), chunk_of().span()).empty() &&
             plan_in_source_order(input, reduced_.reduced.span(), band.span(), ctx) != nullptr;
    };
    const bool in_source_order = for_each_band(in_order);
    if (!in_source_order) nested = chunk_on_blocks(*job, input, region);
    if (!in_source_order && !nested && !folds_alike_in_any_chunks(region)) return false;
    const std::uint64_t row_bytes = out.size() / all_rows;
    // Bands follow the blocks the input decodes along the rows (below views
    // that move a row by a fixed step too): whole block rows, or a block row
    // split evenly where blocks are taller than a band, its blocks kept
    // decoded from one band to the next within the budget. Cut elsewhere,
    // two bands each decoded the blocks under their edge. Either fold keeps
    // its order whatever the bands: any chunks fold alike, or every band
    // folds in row-major order.
    std::uint64_t edge_bytes = 0;
    double decodes = 1.0;  // predicted per block
    if (rows < all_rows) {
      const auto kept_axis = std::ranges::find(reduced_.reduced, false);
      const std::uint64_t b =
          job->block_extent(input, static_cast<std::size_t>(kept_axis - reduced_.reduced.begin()));
      if (b > 1) {
        const std::uint64_t rows_before = rows;
        cut = b;
        if (rows < b) rows = ceil_div(b, ceil_div(b, rows));
        if (in_source_order && !for_each_band(in_order)) {
          cut = 0;
          rows = rows_before;
        } else if (rows < b) {
          band[0] = {region[0].start, region[0].start + 1};
          const std::uint64_t edge =
              job->decoded_bytes_under(
                     input,
                     input_region_of(input.shape(), reduced_.reduced.span(), band.span()).span())
                  .value_or(0);
          // Where a band's blocks cannot stay decoded beside its state, every
          // band would decode them again: bands are whole block rows instead,
          // their state larger, where that fits.
          const auto& outputs = job->reduction_outputs();
          const std::uint64_t kept = saturating_add(edge, rows * row_items * acc_bytes);
          const std::uint64_t whole_rows =
              saturating_mul(std::min(b, region[0].len()) * row_items, 2 * acc_bytes);
          if (!outputs.fits_in_memory(kept) && outputs.fits_in_memory(whole_rows)) {
            const std::uint64_t rows_split = rows;
            rows = b;
            if (in_source_order && !for_each_band(in_order)) rows = rows_split;
          }
          // A fold in its sources' order keeps the blocks under its band for
          // the next one itself (one plan for all bands).
          if (!in_source_order && rows < b) {
            edge_bytes = edge;
            // Past what the budget leaves, each band of a block row decodes
            // its blocks again.
            if (!outputs.fits_in_memory(kept))
              decodes = static_cast<double>(ceil_div(std::min(b, all_rows), rows));
          }
        }
      }
    }
    // A band's state is held beside the blocks the fold keeps decoded.
    const std::uint64_t state_bytes = rows * row_items * acc_bytes;
    // Bands read the blocks under them once each, and again in every band
    // that splits them where the cache cannot keep them from one to the next.
    const std::uint64_t room = job->ledger().cache_room();
    const bool kept = edge_bytes <= room - std::min(room, state_bytes);
    storage::note_plan(
        ctx, *this,
        in_source_order ? storage::Strategy::FoldInSourceOrder : storage::Strategy::FoldInChunks,
        {.decodes_per_block =
             std::max(decodes, kept ? 1.0 : static_cast<double>(ceil_div(cut, rows))),
         .held = state_bytes + edge_bytes});
    bool folded = false;
    job->within(ctx, {.one_plan = true, .state = state_bytes, .decoded = edge_bytes}, [&] {
      folded = for_each_band([&] {
        const std::uint64_t band_items = storage::region_nitems(band.span());
        const std::uint64_t offset =
            region.empty() ? 0 : (band[0].start - region[0].start) * row_bytes;
        const std::span<std::byte> band_out = out.subspan(offset, band_items * sizeof(Output));
        if (in_source_order) return fold_sources_in_order(band.span(), band_out, ctx);
        fold_region(band.span(), band_out, ctx, chunk_of().span());
        return true;
      });
    });
    return folded;
  }
  std::span<const std::uint64_t> shape() const override { return reduced_.shape.span(); }
  const Dtype& dtype() const override { return dtype_; }
  storage::ArraySpec spec() const override { return {input_.spec().codec_spec, &reduced_.layout}; }

  const Kind& kind() const { return kind_; }

 private:
  // Where a fold of `nout` outputs keeps its accumulators: in `out` where
  // the kind folds in place, else in a pooled buffer that `state` holds.
  template <class K>
  static std::byte* fold_slots(std::span<std::byte> out, std::uint64_t nout,
                               std::optional<codec::TmpBuf>& state, storage::ReadContext& ctx) {
    if constexpr (K::kInPlace) {
      return out.data();
    } else {
      state.emplace(
          ctx.pool().get(mul_or_raise(nout, sizeof(typename K::Acc), "reduction state size"), 8));
      return state->data();
    }
  }
  // What the kept outputs need of the node.
  CacheableReduction cacheable() const {
    return {*this,          id_,    input_.inner(), reduced_.reduced.span(),
            shape(),        dtype_, spec(),         sizeof(Output) + state_bytes_per_element(),
            OrderFree<Kind>};
  }

  // The bytes of state a fold keeps per output element apart from the
  // output, under the kind it takes (with_fold_kind): a mean of narrow
  // integers that a bounded sum folds in the output's own slot keeps none.
  std::uint64_t state_bytes_per_element() const {
    return with_fold_kind([]<class K>(const K&) -> std::uint64_t {
      return K::kInPlace ? 0 : sizeof(typename K::Acc);
    });
  }

  // `region` (checked, not empty) through the outputs the job keeps, into
  // `out`, row-major; false, having written nothing, where they decline.
  // `whole_once`: as read_through_output_cache's.
  bool read_kept(storage::Region region, std::span<std::byte> out, storage::ReadContext& ctx,
                 bool whole_once = false) const {
    const FoldRegion fold = [&](storage::Region r, std::span<std::byte> o,
                                std::span<const std::uint64_t> chunk_shape) {
      fold_region(r, o, ctx, chunk_shape);
    };
    const DimDyn strides =
        storage::contiguous_strides(storage::region_extents(region).span(), sizeof(Output));
    return read_through_output_cache(cacheable(), region, {out.data(), strides.span()}, ctx, fold,
                                     whole_once);
  }

  // Whether bands of the output fold alike, each walked in its own chunks
  // (chunk_shape_for keeps the whole's order in every part). Only over
  // compressed leaves and element-wise operations on them: below
  // views a chunk walk would cut across their sources' blocks, which the
  // reader plans for. Beside operands that repeat along an axis (an anomaly
  // from a broadcast climatology), only for a fold that keeps no state but
  // its output, of a `region` over whole blocks of the leaves: a part across
  // them is left to the reader's plan, which keeps the blocks it comes back
  // to, and so is a state larger than the output (moments), which bands of
  // whole rows would sweep once per chunk of the years.
  bool folds_alike_in_any_chunks(storage::Region region) const {
    const storage::ArrayStorageAny& input = input_.inner();
    if (!reads_blocks_in_place(input) &&
        !(Kind::kInPlace && reads_blocks_beside_repeats(input) && on_block_edges(input, region)))
      return false;
    // A fold in place takes the whole region in one band, each block decoded
    // once. Bands of state over several reduced axes, cut thin by a small
    // budget, decode the blocks under each band again (9 per block where a
    // reader's chunks took 1.75): left to the reader.
    return Kind::kInPlace || any_chunks_keep_order();
  }

  // Whether every chunk shape folds each output element's elements in the
  // same order: the order does not matter to the kind, or one reduced axis
  // longer than 1 leaves only one.
  bool any_chunks_keep_order() const {
    if constexpr (OrderFree<Kind>) {
      return true;
    } else {
      const auto shape = input_.inner().shape();
      std::size_t long_axes = 0;
      for (std::size_t a = 0; a < shape.size(); ++a)
        long_axes += reduced_.reduced[a] && shape[a] > 1 ? 1 : 0;
      return long_axes <= 1;
    }
  }

  // Chunks of the input that each read whole blocks of what lies below it,
  // which then decode once: read-size chunks cut across them, and each part
  // reads them again. Below another reduction's result (too large to keep,
  // past the budget), chunks of it that each fold whole blocks of that
  // reduction's input (a maximum over time of a 2x2 binned mean); below
  // views whose sources no walk keeps the fold order of (a 2x2 binned mean),
  // chunks whole along the reduced axes, where the walk folds in row-major
  // order, and whole blocks of the sources along the kept ones. Nothing where
  // the order would change, or those blocks do not line up with the rows.
  std::optional<DimDyn> chunk_on_blocks(const storage::ReadJob& job,
                                        const storage::ArrayStorageAny& input,
                                        storage::Region region) const {
    const std::span<const bool> reduced = reduced_.reduced.span();
    const storage::RegionVec whole = storage::full_region(input.shape());
    const std::optional<Footprint> under = input.node()->footprint(whole.span());
    DimDyn chunk;
    if (under) {
      if (!any_chunks_keep_order() || under->reduced.size() != under->source->ndim())
        return std::nullopt;
      std::size_t below = 0;
      for (const std::uint64_t extent : input.shape()) {
        while (below < under->reduced.size() && under->reduced[below])
          ++below;
        if (below == under->reduced.size()) return std::nullopt;
        const std::uint64_t rows = job.block_extent(*under->source, below++, under->reduced);
        if (rows == 0) return std::nullopt;
        chunk.push_back(std::min(rows, extent));
      }
      return chunk;
    }
    // Leaves and steps on them alone fold in any chunks, or are the reader's;
    // below nested reductions and other nodes with plans of their own, the
    // blocks of the leaves are not the blocks a chunk decodes.
    if (reads_blocks_in_place(input) || reads_blocks_beside_repeats(input) ||
        !storage::leaves_read_in_place(input, false, true)) {
      return std::nullopt;
    }
    const auto shape = input.shape();
    const DimDyn walked = chunk_shape_for(input, reduced, region);
    if (!fold_order_key(shape, reduced, walked.span()).empty()) return std::nullopt;
    for (std::size_t a = 0; a < shape.size(); ++a) {
      const std::uint64_t rows = reduced[a] ? shape[a] : job.block_extent(input, a, reduced);
      if (rows == 0) return std::nullopt;
      chunk.push_back(std::min(rows, shape[a]));
    }
    return chunk;
  }

  // Whether the input under the output's `region` begins and ends on the
  // input's block edges along every axis (or at its end).
  bool on_block_edges(const storage::ArrayStorageAny& input, storage::Region region) const {
    DimDyn block;
    for (auto b : input.block_shape())
      block.push_back(std::max<std::uint64_t>(b, 1));
    return storage::on_block_edges(
        input_region_of(input.shape(), reduced_.reduced.span(), region).span(), block.span(),
        input.shape());
  }

  // Runs f with the kind the fold takes: the node's own, or its cheaper
  // accumulator where it has one that the count of folded elements bounds.
  template <class F>
  decltype(auto) with_fold_kind(F&& f) const {
    if constexpr (requires { kind_.bounded(); }) {
      if (reduced_count_ < Kind::kBoundedCount) return f(kind_.bounded());
    }
    return f(kind_);
  }

  // The uncached read of a checked, non-empty request, in chunks of `chunk_shape`.
  void fold_region(storage::Region region, std::span<std::byte> out, storage::ReadContext& ctx,
                   std::span<const std::uint64_t> chunk_shape) const {
    with_fold_kind([&]<class K>(const K& kind) {
      const std::uint64_t nout = storage::region_nitems(region);
      const storage::ArrayStorageAny& input = input_.inner();
      const storage::RegionVec input_region =
          input_region_of(input.shape(), reduced_.reduced.span(), region);
      // A deep chain that reshapes and wrapping rolls cut is read from the
      // bottom first where the part folded is large enough: the walk reads the copy.
      // Or its top is kept whole, which the job's composition of it reads.
      const storage::ArrayStorageAny* whole = nullptr;
      const storage::ArrayStorageAny* kept_top = nullptr;
      if (storage::ReadJob* job = ctx.job()) {
        whole = job->read_from_bottom(input, storage::region_nitems(input_region.span()), ctx);
        if (whole == nullptr) kept_top = job->keep_chain_top(input, input_region.span(), ctx);
      }
      // Below views that remap positions, a walk in chunks of the view's shape
      // cuts across its sources' blocks; reading the sources in their own
      // order folds alike wherever the walk folds in row-major order.
      if (whole == nullptr &&
          fold_order_key(input.shape(), reduced_.reduced.span(), chunk_shape).empty() &&
          fold_sources_in_order(region, out, ctx)) {
        storage::note_plan(ctx, *this, storage::Strategy::FoldInSourceOrder);
        return;
      }
      const storage::ArrayStorageAny& source = whole != nullptr ? *whole : input;
      // The copy is walked in chunks of its own blocks where those fold in the
      // same order: the input's chunks may cut across them (columns of a copy
      // in rows), each block of a copy in a file then read once per chunk.
      DimDyn copy_chunk;
      if (whole != nullptr) {
        copy_chunk = chunk_shape_for(source, reduced_.reduced.span(), region);
        if (same_fold_order(input.shape(), reduced_.reduced.span(), chunk_shape, copy_chunk.span()))
          chunk_shape = copy_chunk.span();
      }
      const FoldPlan plan = fold_plan_for(source, reduced_.reduced.span(), input_region.span(),
                                          chunk_shape, OrderFree<K>);
      ReductionWalk walk(input, reduced_.reduced.span(), region, plan.read_chunk.span(),
                         plan.group.span());
      const DimDyn group = walk.group();
      const storage::ArrayStorageAny& read = kept_top != nullptr ? *kept_top : source;
      const storage::PlannedWalk planned(ctx, {.shape = input.shape(),
                                               .region = walk.input_region(),
                                               .chunk = walk.chunk_shape().span(),
                                               .order = walk.axis_order().span(),
                                               .group = group.span(),
                                               .input = &read});
      if (ctx.plan() != nullptr) {
        storage::note_plan(ctx, *this, storage::Strategy::FoldInChunks,
                           {.decodes_per_block = planned.predicted(),
                            .parts = storage::chunks_in(walk.input_region(),
                                                        walk.chunk_shape().span(), group.span())});
      }
      std::optional<codec::TmpBuf> state;
      std::byte* slots = fold_slots<K>(out, nout, state, ctx);
      codec::TmpBuf chunk = ctx.pool().get(0, input.dtype().alignment());
      while (walk.next()) {
        chunk.resize(walk.chunk_bytes());
        read.read_data(walk.chunk_region(), chunk.span(), ctx);
        if (plan.cell.empty()) {
          fold_chunk(kind, walk.layout(), chunk.data(), slots, walk.count(), walk.holds_values());
        } else {
          fold_cells(kind, walk.layout(), plan.cell.span(), chunk.data(), slots, walk.count(),
                     walk.holds_values());
        }
      }
      ctx.counts().folded_elements += nout * walk.count();
      finish(kind, slots, nout, out, walk.holds_values(), walk.count());
    });
  }

  // The fold of fold_region through the sources below the input's views, in
  // their own block order; false, having done nothing, where there is no such
  // plan.
  bool fold_sources_in_order(storage::Region region, std::span<std::byte> out,
                             storage::ReadContext& ctx) const {
    return with_fold_kind([&]<class K>(const K& kind) {
      const std::uint64_t nout = storage::region_nitems(region);
      const storage::SourceOrderRun run =
          plan_in_source_order(input_.inner(), reduced_.reduced.span(), region, ctx);
      if (!run) return false;
      std::optional<codec::TmpBuf> state;
      std::byte* slots = fold_slots<K>(out, nout, state, ctx);
      // A plan exists only where no reduced axis is empty (n >= 1).
      const std::uint64_t n = reduced_count_;
      run(ctx, [&](const FoldLine& line) { fold_line(kind, line, slots, out.data(), n); });
      ctx.counts().folded_elements += nout * n;
      return true;
    });
  }

  // Turns the accumulators in `slots` into the output values of n elements.
  template <class K>
  void finish(const K& kind, const std::byte* slots, std::uint64_t nout, std::span<std::byte> out,
              bool holds_values, std::uint64_t n) const {
    using FoldAcc = typename K::Acc;
    if (holds_values) {
      if constexpr (!K::kFinishIsIdentity) {
        for (std::uint64_t j = 0; j < nout; ++j) {
          const FoldAcc acc = load_slot<FoldAcc>(slots + j * sizeof(FoldAcc));
          store_slot(out.data() + j * sizeof(Output), kind.finish(acc, n));
        }
      }
    } else if constexpr (Kind::kHasEmptyResult) {
      for (std::uint64_t j = 0; j < nout; ++j)
        store_slot(out.data() + j * sizeof(Output), kind_.empty());
    } else {
      contract_violation("reduction over an empty axis reached the read path");
    }
  }

  IntoType<Input> input_;
  Dtype dtype_;
  Kind kind_;
  ReducedShape reduced_;
  // Elements folded into each output element (saturated at 2^64 - 1).
  std::uint64_t reduced_count_ = reduced_count(input_.inner().shape(), reduced_.reduced.span());
  // Identifies the node's kept output in a read context.
  std::uint64_t id_ = storage::ReductionOutputStore::new_node_id();
};

}  // namespace nuv::ops::reduction
