// The one lazy node of every reduction: a typed input, the reduced axes, the
// output shape and layout, and the read that folds the input chunk by chunk
// into one accumulator per output element.
#pragma once

#include <concepts>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>

#include "nuv/element_type.hpp"
#include "nuv/ops/into_type.hpp"
#include "nuv/ops/reduction/args.hpp"
#include "nuv/ops/reduction/output_cache.hpp"
#include "nuv/ops/reduction/source_order.hpp"
#include "nuv/ops/reduction/walk.hpp"
#include "nuv/shape/nd_copy.hpp"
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

template <class V>
V load_slot(const std::byte* p) {
  V value;
  std::memcpy(&value, p, sizeof(V));
  return value;
}
template <class V>
void store_slot(std::byte* p, const V& value) {
  std::memcpy(p, &value, sizeof(V));
}

// f(offset) for every position of a box, row-major, with its byte offset;
// the last axis is a plain strided loop.
template <class F>
void for_each_offset(std::span<const std::uint64_t> extents, std::span<const std::uint64_t> strides,
                     F&& f) {
  const std::size_t r = extents.size();
  if (r == 0) {
    f(std::uint64_t{0});
    return;
  }
  const std::uint64_t n = extents[r - 1];
  const std::uint64_t stride = strides[r - 1];
  const auto line = [&](std::uint64_t start) {
    for (std::uint64_t i = 0; i < n; ++i)
      f(start + i * stride);
  };
  if (r == 1) {
    line(0);
    return;
  }
  DimDyn zeros;
  zeros.resize(r - 1, 0);
  NdIter it(zeros.span(), extents.first(r - 1));
  NdIterStridesOffset offset(strides.first(r - 1), 0);
  while (it.next()) {
    offset.update(it);
    line(offset.offset());
  }
}

// Output elements folded side by side: one element's fold is a chain of
// dependent steps, so a lone chain leaves the CPU waiting on each step's
// latency (and the slot in memory between steps), while several chains held
// in registers overlap. Wider accumulators (two words and more) come in fewer
// chains, lest they and their run pointers no longer fit in registers.
template <class Acc>
inline constexpr std::size_t kInterleaved = sizeof(Acc) <= 8 ? 8 : 4;

// The N output elements whose runs start at source(g) and whose slots are
// place(g) each continue their accumulator with their whole run, stepping
// through the runs in lockstep: every element still meets its own elements in
// order, each with the same count as alone.
template <std::size_t N, class Kind, class Source, class Place>
void fold_runs(const Kind& kind, const ChunkLayout& layout, Source source, Place place,
               std::uint64_t count_before, bool holds_values) {
  using T = typename Kind::Input;
  using Acc = typename Kind::Acc;
  std::array<Acc, N> acc;
  for (std::size_t g = 0; g < N; ++g)
    acc[g] = holds_values ? load_slot<Acc>(place(g)) : kind.init();
  std::uint64_t count = count_before;
  for_each_offset(layout.run_extents.span(), layout.run_strides.span(), [&](std::uint64_t offset) {
    for (std::size_t g = 0; g < N; ++g)
      acc[g] = kind.fold(acc[g], storage::load_item<T>(source(g) + offset), count);
    ++count;
  });
  for (std::size_t g = 0; g < N; ++g)
    store_slot(place(g), acc[g]);
}

// Every output element the chunk covers continues its accumulator with the
// run of its elements (row-major over the reduced axes, counts from
// count_before), or starts it from init() while no outer cell was completed.
// Output elements are folded in groups of neighbours: along the last kept
// axis when its elements are contiguous (their loads then are too), else
// gathered row-major over the kept axes. The few left over, at the end of a
// line or of the chunk, are folded one by one.
template <class Kind>
void fold_chunk(const Kind& kind, const ChunkLayout& layout, const std::byte* chunk,
                std::byte* slots, std::uint64_t count_before, bool holds_values) {
  using T = typename Kind::Input;
  using Acc = typename Kind::Acc;
  constexpr std::size_t group = kInterleaved<Acc>;
  const std::size_t q = layout.kept_extents.size();
  const bool along_kept_lines = q > 0 && layout.kept_strides[q - 1] == sizeof(T);
  // The kept axes walked one output element (or one line of them) at a time.
  const std::size_t walked = along_kept_lines ? q - 1 : q;
  const std::uint64_t line = along_kept_lines ? layout.kept_extents[q - 1] : 1;
  const std::uint64_t slot_step = along_kept_lines ? layout.slot_strides[q - 1] * sizeof(Acc) : 0;
  const auto kept = layout.kept_extents.span().first(walked);
  DimDyn zeros;
  zeros.resize(walked, 0);
  NdIter it(zeros.span(), kept);
  NdIterStridesOffset source(layout.kept_strides.span().first(walked), 0);
  NdIterStridesOffset slot(layout.slot_strides.span().first(walked), layout.first_slot);
  const auto fold_one = [&](const std::byte* run, std::byte* place) {
    fold_runs<1>(
        kind, layout, [=](std::size_t) { return run; }, [=](std::size_t) { return place; },
        count_before, holds_values);
  };
  std::array<const std::byte*, group> sources;
  std::array<std::byte*, group> places;
  std::size_t gathered = 0;
  while (it.next()) {
    source.update(it);
    slot.update(it);
    const std::byte* base = chunk + source.offset();
    std::byte* place = slots + slot.offset() * sizeof(Acc);
    if (along_kept_lines) {
      std::uint64_t j = 0;
      for (; line - j >= group; j += group) {
        const std::byte* first = base + j * sizeof(T);
        std::byte* first_place = place + j * slot_step;
        fold_runs<group>(
            kind, layout, [=](std::size_t g) { return first + g * sizeof(T); },
            [=](std::size_t g) { return first_place + g * slot_step; }, count_before, holds_values);
      }
      for (; j < line; ++j)
        fold_one(base + j * sizeof(T), place + j * slot_step);
      continue;
    }
    sources[gathered] = base;
    places[gathered] = place;
    if (++gathered == group) {
      fold_runs<group>(
          kind, layout, [&](std::size_t g) { return sources[g]; },
          [&](std::size_t g) { return places[g]; }, count_before, holds_values);
      gathered = 0;
    }
  }
  for (std::size_t g = 0; g < gathered; ++g)
    fold_one(sources[g], places[g]);
}

// The run of a line along a source row into neighbouring slots (a stack's or
// a reshape's kept axis), all at one fold position: fixed steps the compiler
// can vectorise, each slot still its own chain. First: the slots hold nothing
// yet; last: the outputs are finished into `out`.
template <bool First, bool Last, class Kind>
void fold_run(const Kind& kind, const FoldLine& line, std::byte* slots, std::byte* out,
              std::uint64_t n) {
  using T = typename Kind::Input;
  using Acc = typename Kind::Acc;
  using Output = typename Kind::Output;
  // Locals, not the line's fields: a store through the slots could alias
  // those, and reloading them each step keeps the loop from vectorising.
  const std::uint64_t count = line.count, position = line.position;
  const std::byte* const src = line.src;
  std::byte* const from = slots + line.slot * sizeof(Acc);
  std::byte* const to = Last ? out + line.slot * sizeof(Output) : from;
  for (std::uint64_t i = 0; i < count; ++i) {
    const Acc acc = kind.fold(First ? kind.init() : load_slot<Acc>(from + i * sizeof(Acc)),
                              storage::load_item<T>(src + i * sizeof(T)), position);
    if constexpr (Last) {
      store_slot(to + i * sizeof(Output), kind.finish(acc, n));
    } else {
      store_slot(to + i * sizeof(Acc), acc);
    }
  }
}

// Folds a line of elements, each into its own slot (or all into one, kept in
// a register), in order along the line. Every output element meets its n
// elements in fold order, so the one at position 0 starts its accumulator
// (the slot holds nothing before it) and the one at n - 1 finishes it into
// `out` (which may be `slots`): no pass over the slots comes before or after.
template <class Kind>
void fold_line(const Kind& kind, const FoldLine& line, std::byte* slots, std::byte* out,
               std::uint64_t n) {
  using T = typename Kind::Input;
  using Acc = typename Kind::Acc;
  using Output = typename Kind::Output;
  if (line.count == 0) return;
  const auto take = [&](std::uint64_t j, std::uint64_t position) {
    return position == 0 ? kind.init() : load_slot<Acc>(slots + j * sizeof(Acc));
  };
  const auto put = [&](std::uint64_t j, const Acc& acc, std::uint64_t position) {
    if (position + 1 == n) {
      store_slot(out + j * sizeof(Output), kind.finish(acc, n));
    } else {
      store_slot(slots + j * sizeof(Acc), acc);
    }
  };
  const std::byte* src = line.src;
  std::uint64_t position = line.position;
  if (line.slot_step == 0) {
    Acc acc = take(line.slot, position);
    for (std::uint64_t i = 0; i < line.count; ++i) {
      acc = kind.fold(acc, storage::load_item<T>(src), position);
      src += line.src_step;
      position += line.position_step;
    }
    put(line.slot, acc, position - line.position_step);
    return;
  }
  if (line.src_step == sizeof(T) && line.slot_step == 1 && line.position_step == 0) {
    const bool first = position == 0, last = position + 1 == n;
    if (first && last) {
      fold_run<true, true>(kind, line, slots, out, n);
    } else if (first) {
      fold_run<true, false>(kind, line, slots, out, n);
    } else if (last) {
      fold_run<false, true>(kind, line, slots, out, n);
    } else {
      fold_run<false, false>(kind, line, slots, out, n);
    }
    return;
  }
  std::uint64_t j = line.slot;
  for (std::uint64_t i = 0; i < line.count; ++i) {
    put(j, kind.fold(take(j, position), storage::load_item<T>(src), position), position);
    src += line.src_step;
    j += static_cast<std::uint64_t>(line.slot_step);
    position += line.position_step;
  }
}

// Output and state of one pass of a fold that keeps state beside its output:
// what a core's cache holds beside the source slab folded into it.
inline constexpr std::uint64_t kPassBandBytes = std::uint64_t{4} << 20;

template <ReductionKind Kind>
class ReductionOp final : public storage::ArrayStorage {
 public:
  using Input = typename Kind::Input;
  using Acc = typename Kind::Acc;
  using Output = typename Kind::Output;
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
    const FoldRegion fold = [&](storage::Region r, std::span<std::byte> o,
                                std::span<const std::uint64_t> chunk_shape) {
      fold_region(r, storage::region_nitems(r), o, ctx, chunk_shape);
    };
    const DimDyn strides =
        storage::contiguous_strides(storage::region_extents(region).span(), sizeof(Output));
    if (read_through_output_cache(cacheable(), region, {out.data(), strides.span(), true}, ctx,
                                  fold)) {
      return;
    }
    const auto input_shape = input_.inner().shape();
    const DimDyn chunk_shape =
        chunk_shape_for(input_.inner(), reduced_.reduced.span(),
                        input_region_of(input_shape, reduced_.reduced.span(), region).span());
    fold_region(region, nout, out, ctx, chunk_shape.span());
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
    if (serve_kept(cacheable(), region, {out, out_strides, run}, ctx)) return true;
    if (!folds_in_source_order(input_.inner(), reduced_.reduced.span(), region, ctx)) return false;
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
  // Read in parts, an output too large to keep would be folded band by band
  // and copied out of each; folded here, its bytes are the caller's. State
  // kept beside the output (a variance's moments, an exact integer sum) is
  // folded in passes over bands of leading rows, each straight into its
  // place: a band's state stays in cache while every source slab folds into
  // it, where a whole output's state would be swept once per slab. Bands
  // share one plan, so that blocks at their edges are decoded once.
  bool read_in_one_pass(storage::Region region, std::span<std::byte> out,
                        storage::ReadContext& ctx) const override {
    storage::ReadJob* job = ctx.job();
    const std::uint64_t nout = storage::region_nitems(region);
    if (job == nullptr || nout == 0) return false;
    std::uint64_t rows = region.empty() ? 1 : region[0].len();
    if constexpr (!Kind::kInPlace) {
      const std::uint64_t row_items = nout / rows;
      rows = std::clamp<std::uint64_t>(
          kPassBandBytes / (row_items * (sizeof(Acc) + sizeof(Output))), 1, rows);
      // Half of what the budget leaves at most: the fold keeps source blocks
      // decoded too.
      while (rows > 0 &&
             !job->reduction_outputs().fits_in_memory(rows * row_items * 2 * sizeof(Acc)))
        rows /= 2;
      if (rows == 0) return false;
    }
    storage::RegionVec band(region);
    const auto for_each_band = [&](auto&& f) {
      if (region.empty()) return f();
      for (std::uint64_t first = region[0].start; first < region[0].end; first += rows) {
        band[0] = {first, std::min(first + rows, region[0].end)};
        if (!f()) return false;
      }
      return true;
    };
    // Every band is planned before any is folded, so that a refusal writes nothing.
    const storage::ArrayStorageAny& input = input_.inner();
    const bool planned = for_each_band([&] {
      const DimDyn chunk_shape = chunk_shape_for(
          input, reduced_.reduced.span(),
          input_region_of(input.shape(), reduced_.reduced.span(), band.span()).span());
      return fold_order_key(input.shape(), reduced_.reduced.span(), chunk_shape.span()).empty() &&
             folds_in_source_order(input, reduced_.reduced.span(), band.span(), ctx);
    });
    if (!planned) return false;
    const std::uint64_t row_bytes = out.size() / (region.empty() ? 1 : region[0].len());
    bool folded = false;
    job->in_one_plan(ctx, [&] {
      folded = for_each_band([&] {
        const std::uint64_t band_items = storage::region_nitems(band.span());
        const std::uint64_t offset =
            region.empty() ? 0 : (band[0].start - region[0].start) * row_bytes;
        return fold_sources_in_order(band.span(), band_items,
                                     out.subspan(offset, band_items * sizeof(Output)), ctx);
      });
    });
    return folded;
  }
  std::span<const std::uint64_t> shape() const override { return reduced_.shape.span(); }
  const Dtype& dtype() const override { return dtype_; }
  storage::ArraySpec spec() const override { return {input_.spec().codec_spec, &reduced_.layout}; }

  const Kind& kind() const { return kind_; }

 private:
  // What the kept outputs need of the node.
  CacheableReduction cacheable() const {
    return {id_,
            input_.inner(),
            reduced_.reduced.span(),
            shape(),
            dtype_,
            spec(),
            Kind::kInPlace ? sizeof(Output) : sizeof(Output) + sizeof(Acc)};
  }

  // The uncached read of a checked, non-empty request, in chunks of `chunk_shape`.
  void fold_region(storage::Region region, std::uint64_t nout, std::span<std::byte> out,
                   storage::ReadContext& ctx, std::span<const std::uint64_t> chunk_shape) const {
    const storage::ArrayStorageAny& input = input_.inner();
    // Below views that remap positions, a walk in chunks of the view's shape
    // cuts across its sources' blocks; reading the sources in their own
    // order folds alike wherever the walk folds in row-major order.
    if (fold_order_key(input.shape(), reduced_.reduced.span(), chunk_shape).empty() &&
        fold_sources_in_order(region, nout, out, ctx)) {
      return;
    }
    ReductionWalk walk(input, reduced_.reduced.span(), region, chunk_shape);
    const storage::PlannedWalk planned(ctx, {input.shape(), walk.input_region(),
                                             walk.chunk_shape().span(), walk.axis_order().span()});
    std::optional<codec::TmpBuf> state;
    std::byte* slots = out.data();
    if constexpr (!Kind::kInPlace) {
      state.emplace(ctx.pool().get(mul_or_raise(nout, sizeof(Acc), "reduction state size"), 8));
      slots = state->data();
    }
    codec::TmpBuf chunk = ctx.pool().get(0, input.dtype().alignment());
    while (walk.next()) {
      chunk.resize(walk.chunk_bytes());
      input.read_data(walk.chunk_region(), chunk.span(), ctx);
      fold_chunk(kind_, walk.layout(), chunk.data(), slots, walk.count(), walk.holds_values());
    }
    ctx.counts().folded_elements += nout * walk.count();
    finish(slots, nout, out, walk.holds_values(), walk.count());
  }

  // The fold of fold_region through the sources below the input's views, in
  // their own block order; false, having done nothing, where there is no such
  // plan.
  bool fold_sources_in_order(storage::Region region, std::uint64_t nout, std::span<std::byte> out,
                             storage::ReadContext& ctx) const {
    const storage::ArrayStorageAny& input = input_.inner();
    const auto shape = input.shape();
    std::uint64_t n = 1;
    for (std::size_t a = 0; a < shape.size(); ++a)
      if (reduced_.reduced[a]) n *= shape[a];  // the constructor's checks bound it
    std::optional<codec::TmpBuf> state;
    std::byte* slots = out.data();
    const auto start = [&] {
      if constexpr (!Kind::kInPlace) {
        state.emplace(ctx.pool().get(mul_or_raise(nout, sizeof(Acc), "reduction state size"), 8));
        slots = state->data();
      }
    };
    // A plan exists only where no reduced axis is empty (n >= 1).
    const auto fold = [&](const FoldLine& line) { fold_line(kind_, line, slots, out.data(), n); };
    if (!fold_in_source_order(input, reduced_.reduced.span(), region, ctx, start, fold)) {
      return false;
    }
    ctx.counts().folded_elements += nout * n;
    return true;
  }

  // Turns the accumulators in `slots` into the output values of n elements.
  void finish(const std::byte* slots, std::uint64_t nout, std::span<std::byte> out,
              bool holds_values, std::uint64_t n) const {
    if (holds_values) {
      if constexpr (!Kind::kFinishIsIdentity) {
        for (std::uint64_t j = 0; j < nout; ++j) {
          const Acc acc = load_slot<Acc>(slots + j * sizeof(Acc));
          store_slot(out.data() + j * sizeof(Output), kind_.finish(acc, n));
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
  // Identifies the node's kept output in a read context.
  std::uint64_t id_ = storage::ReductionOutputStore::new_node_id();
};

}  // namespace nuv::ops::reduction
