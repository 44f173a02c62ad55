// The fold kernels of a reduction: how a chunk's elements, or a line of them,
// continue their output elements' accumulators. Which chunks are read, and in
// which order, is decided by the reduction's read (reduction_op.hpp).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

#include "nuv/ops/reduction/walk.hpp"
#include "nuv/storage/read_context.hpp"
#include "nuv/storage/read_data.hpp"
#include "nuv/util/checked.hpp"

namespace nuv::ops::reduction {

using storage::FoldLine;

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

// Each line of a box: f(offset) for the start of every line along the last
// axis, row-major.
template <class F>
void for_each_line(std::span<const std::uint64_t> extents, std::span<const std::uint64_t> strides,
                   F&& f) {
  const std::size_t r = extents.size();
  if (r <= 1) {
    f(std::uint64_t{0});
    return;
  }
  DimDyn zeros;
  zeros.resize(r - 1, 0);
  NdIter it(zeros.span(), extents.first(r - 1));
  NdIterStridesOffset offset(strides.first(r - 1), 0);
  while (it.next()) {
    offset.update(it);
    f(offset.offset());
  }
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
  for_each_line(extents, strides, [&](std::uint64_t start) {
    for (std::uint64_t i = 0; i < n; ++i)
      f(start + i * stride);
  });
}

// Kinds whose result is the same in any order of their elements (integer
// sums and products, exact means, extrema but f16's, all and any) say so and give a
// `Part`, the result of some elements: part(x) of one, join(p, q) of two
// groups, merge(acc, p, count) of the accumulator of `count` elements and a
// group.
template <class Kind>
concept OrderFree = requires {
  requires Kind::kOrderFree;
};

// Elements of one part at most, so that a 64-bit part of a mean of elements
// of 32 bits cannot overflow.
inline constexpr std::uint64_t kMostPartItems = std::uint64_t{1} << 30;

// The part of `take` contiguous elements (a multiple of kLanes) folded in
// kLanes independent lanes joined at the end, which the compiler vectorises
// (or at least overlaps). Bool parts are held as bytes (0 or 1): g++ leaves a
// loop over bools scalar.
template <std::size_t kLanes, class Kind>
typename Kind::Part part_in_lanes(const Kind& kind, const std::byte* src, std::uint64_t take) {
  using T = typename Kind::Input;
  using Part = typename Kind::Part;
  using Held = std::conditional_t<std::same_as<Part, bool>, std::uint8_t, Part>;
  std::array<Held, kLanes> parts;
  for (std::size_t j = 0; j < kLanes; ++j)
    parts[j] = static_cast<Held>(kind.part(storage::load_item<T>(src + j * sizeof(T))));
  for (std::uint64_t i = kLanes; i < take; i += kLanes) {
    for (std::size_t j = 0; j < kLanes; ++j) {
      parts[j] =
          static_cast<Held>(kind.join(static_cast<Part>(parts[j]),
                                      kind.part(storage::load_item<T>(src + (i + j) * sizeof(T)))));
    }
  }
  Part all = static_cast<Part>(parts[0]);
  for (std::size_t j = 1; j < kLanes; ++j)
    all = kind.join(all, static_cast<Part>(parts[j]));
  return all;
}

// Bool runs at least this long fold in 32 byte lanes, a whole vector's;
// shorter ones in 8, whose setup and join cost less than the lanes save.
inline constexpr std::uint64_t kWideBoolRun = 128;

// A line of n contiguous elements folded into `acc`, which holds `count`
// elements before them. An order-free kind folds it in independent lanes
// (part_in_lanes), or through its own part_of(src, n) of n >= 2 elements
// where it has one; any other kind folds it element after element.
template <class Kind>
typename Kind::Acc fold_contiguous(const Kind& kind, typename Kind::Acc acc, const std::byte* src,
                                   std::uint64_t n, std::uint64_t count) {
  using T = typename Kind::Input;
  if constexpr (OrderFree<Kind>) {
    constexpr std::size_t kLanes = 8;
    // Split, not looped: g++ 12 vectorised the lanes' loop wrongly inside a
    // loop over parts (sums of int8 lines of 72 elements came out wrong).
    if (n > kMostPartItems) {
      acc = fold_contiguous(kind, acc, src, kMostPartItems, count);
      return fold_contiguous(kind, acc, src + kMostPartItems * sizeof(T), n - kMostPartItems,
                             count + kMostPartItems);
    }
    if (n >= kLanes) {
      constexpr bool kBools = std::same_as<typename Kind::Part, bool>;
      const bool wide = kBools && n >= kWideBoolRun;
      const std::uint64_t take = wide ? n / 32 * 32 : n / kLanes * kLanes;
      if constexpr (requires { kind.part_of(src, take); }) {
        acc = kind.merge(acc, kind.part_of(src, take), count);
      } else if constexpr (kBools) {
        acc = kind.merge(
            acc, wide ? part_in_lanes<32>(kind, src, take) : part_in_lanes<kLanes>(kind, src, take),
            count);
      } else {
        acc = kind.merge(acc, part_in_lanes<kLanes>(kind, src, take), count);
      }
      count += take;
      src += take * sizeof(T);
      n -= take;
    }
  }
  for (std::uint64_t i = 0; i < n; ++i)
    acc = kind.fold(acc, storage::load_item<T>(src + i * sizeof(T)), count + i);
  return acc;
}

// Output elements folded side by side: one element's fold is a chain of
// dependent steps, so a lone chain leaves the CPU waiting on each step's
// latency (and the slot in memory between steps), while several chains held
// in registers overlap. Eight chains of two words (a variance's moments)
// keep its divisions back to back, the cost of its arithmetic rather than of
// their latency; wider accumulators come in fewer chains, lest they and their
// run pointers no longer fit in registers.
template <class Acc>
inline constexpr std::size_t kInterleaved = sizeof(Acc) <= 16 ? 8 : 4;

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
  const std::size_t r = layout.run_extents.size();
  if (r > 0 && layout.run_strides[r - 1] == sizeof(T)) {
    // Runs along contiguous lines, line by line: in lockstep within a line,
    // or one run after another where each folds in lanes of its own.
    const std::uint64_t n = layout.run_extents[r - 1];
    for_each_line(layout.run_extents.span(), layout.run_strides.span(), [&](std::uint64_t offset) {
      if constexpr (N == 1 || OrderFree<Kind>) {
        for (std::size_t g = 0; g < N; ++g)
          acc[g] = fold_contiguous(kind, acc[g], source(g) + offset, n, count);
      } else {
        for (std::uint64_t i = 0; i < n; ++i) {
          for (std::size_t g = 0; g < N; ++g)
            acc[g] = kind.fold(acc[g], storage::load_item<T>(source(g) + offset + i * sizeof(T)),
                               count + i);
        }
      }
      count += n;
    });
  } else {
    for_each_offset(
        layout.run_extents.span(), layout.run_strides.span(), [&](std::uint64_t offset) {
          for (std::size_t g = 0; g < N; ++g)
            acc[g] = kind.fold(acc[g], storage::load_item<T>(source(g) + offset), count);
          ++count;
        });
  }
  for (std::size_t g = 0; g < N; ++g)
    store_slot(place(g), acc[g]);
}

// One element folded into one of many accumulators folded side by side,
// where the kind has a form without branches (fold_beside) that a loop over
// neighbouring accumulators vectorises: its result where both values are
// ordered, any value where either is NaN. The loop marks NaN apart, in a
// value of the input's type that is NaN once any element was, and gives the
// accumulators it marked the kind's result past a NaN (nan_folded) once the
// line is folded.
template <class Kind>
concept FoldsBeside = requires(const Kind& kind, typename Kind::Acc acc, typename Kind::Input x) {
  { kind.fold_beside(acc, x) } -> std::same_as<typename Kind::Acc>;
  { kind.nan_folded() } -> std::same_as<typename Kind::Acc>;
};

// A line of `line` neighbouring output elements with neighbouring
// accumulators, whose runs end in groups of `group` contiguous elements laid
// back to back along the line (1: the elements of one run position lie side
// by side; more: short runs of a reshape's split axis, as in binning). The
// whole line folds one run position at a time, a plain loop over the line
// that the compiler vectorises, its accumulators staying in cache; `outer`
// is the run without its group's axis. Each element meets its run in order,
// with the same counts as alone. kGroup: the group's size where known when
// compiled, else 0. A known group folds in one pass over the line, each
// element's short chain in registers, unless the kind folds as selects: a
// chain of those is long, and its lanes fold one element of every group at a
// time instead. Not inlined: its variants inlined into fold_chunk slowed the
// chunk's other paths (rows of i32 summed 10 to 15% slower).
template <std::size_t kGroup, class Kind>
[[gnu::noinline]] void fold_kept_line(const Kind& kind, std::span<const std::uint64_t> outer_extents,
                    std::span<const std::uint64_t> outer_strides, const std::byte* base,
                    std::byte* place, std::uint64_t line, std::uint64_t group,
                    std::uint64_t count_before, bool holds_values) {
  using T = typename Kind::Input;
  using Acc = typename Kind::Acc;
  // In tiles held in a local array, which the compiler knows the chunk's
  // bytes cannot alias: through the slots themselves, a byte-sized
  // accumulator's loop stayed scalar. A bool is held as a byte (0 or 1),
  // whose loop g++ vectorises where it leaves one over bools scalar. A tile
  // takes 8 KiB of each row of the chunk: in rows of 2 KiB, a chunk beyond the
  // core's cache was fetched in short strides, which cost twice a float
  // extremum's fold of a line of 4096.
  using Held = std::conditional_t<std::same_as<Acc, bool>, std::uint8_t, Acc>;
  constexpr std::size_t kTile = std::max<std::size_t>(8192 / sizeof(Acc), 8);
  const std::uint64_t m = kGroup != 0 ? kGroup : group;
  std::array<Held, kTile> acc;
  // Unused unless the kind folds beside: then NaN once a NaN was met.
  std::array<T, FoldsBeside<Kind> ? kTile : 1> marks;
  for (std::uint64_t first = 0; first < line; first += kTile) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kTile, line - first));
    std::byte* slots = place + first * sizeof(Acc);
    for (std::size_t j = 0; j < n; ++j)
      acc[j] =
          static_cast<Held>(holds_values ? load_slot<Acc>(slots + j * sizeof(Acc)) : kind.init());
    if constexpr (FoldsBeside<Kind>) {
      for (std::size_t j = 0; j < n; ++j)
        marks[j] = holds_values ? acc[j] : T{};
    }
    std::uint64_t count = count_before;
    const std::byte* tile = base + first * m * sizeof(T);
    for_each_offset(outer_extents, outer_strides, [&](std::uint64_t offset) {
      const std::byte* src = tile + offset;
      if constexpr (kGroup > 1 && !FoldsBeside<Kind>) {
        for (std::size_t j = 0; j < n; ++j) {
          Acc a = static_cast<Acc>(acc[j]);
          for (std::size_t i = 0; i < kGroup; ++i)
            a = kind.fold(a, storage::load_item<T>(src + (j * kGroup + i) * sizeof(T)), count + i);
          acc[j] = static_cast<Held>(a);
        }
      } else {
        for (std::uint64_t i = 0; i < m; ++i) {
          const std::byte* at = src + i * sizeof(T);
          if constexpr (FoldsBeside<Kind>) {
            // The first element starts its accumulator bit for bit.
            const bool starts = count + i == 0;
            for (std::size_t j = 0; j < n; ++j) {
              const T x = storage::load_item<T>(at + j * m * sizeof(T));
              acc[j] = starts ? x : kind.fold_beside(acc[j], x);
              marks[j] = x != x ? x : marks[j];
            }
          } else {
            for (std::size_t j = 0; j < n; ++j) {
              acc[j] = static_cast<Held>(kind.fold(static_cast<Acc>(acc[j]),
                                                   storage::load_item<T>(at + j * m * sizeof(T)),
                                                   count + i));
            }
          }
        }
      }
      count += m;
    });
    if constexpr (FoldsBeside<Kind>) {
      // One element alone keeps its bits, NaN or not.
      for (std::size_t j = 0; j < n && count > 1; ++j)
        acc[j] = marks[j] != marks[j] ? kind.nan_folded() : acc[j];
    }
    for (std::size_t j = 0; j < n; ++j)
      store_slot(slots + j * sizeof(Acc), static_cast<Acc>(acc[j]));
  }
}

// Neighbouring axes of a box that lie back to back under every one of its
// stride lists (a row held whole, then the next) taken as one.
template <std::size_t N>
void join_back_to_back(DimDyn& extents, const std::array<DimDyn*, N>& strides) {
  DimDyn joined;
  std::array<DimDyn, N> joined_strides;
  for (std::size_t j = 0; j < extents.size(); ++j) {
    const std::size_t last = joined.size();
    bool joins = last > 0;
    for (std::size_t i = 0; i < N; ++i)
      joins = joins && joined_strides[i][last - 1] == extents[j] * (*strides[i])[j];
    if (!joins) {
      joined.push_back(extents[j]);
      for (std::size_t i = 0; i < N; ++i)
        joined_strides[i].push_back((*strides[i])[j]);
      continue;
    }
    joined[last - 1] *= extents[j];
    for (std::size_t i = 0; i < N; ++i)
      joined_strides[i][last - 1] = (*strides[i])[j];
  }
  extents = joined;
  for (std::size_t i = 0; i < N; ++i)
    *strides[i] = joined_strides[i];
}

// The layout with neighbouring run axes that lie back to back in the chunk
// (a reduced row that the chunk holds whole, then the next) taken as one, and
// so kept axes that do in the chunk and among the slots: the same output
// elements, each meeting the same elements in the same order, in longer lines.
inline ChunkLayout with_axes_joined(const ChunkLayout& layout) {
  ChunkLayout joined = layout;
  join_back_to_back<1>(joined.run_extents, {&joined.run_strides});
  join_back_to_back<2>(joined.kept_extents, {&joined.kept_strides, &joined.slot_strides});
  return joined;
}

// Kept lines at least this long fold one run position at a time
// (fold_kept_line): each output element is still its own chain, and the
// line's steps are independent, so they vectorise. A kind with state beside
// its outputs (a variance's moments) does so only over runs of at most
// kShortRun elements: a longer run keeps that state in registers (fold_runs),
// but one this short (blocks one row thick along the reduced axis) would load
// and store it for every element, its divisions one lane at a time.
inline constexpr std::uint64_t kLongKeptLine = 64;
inline constexpr std::uint64_t kShortRun = 2;

// Runs whose last axis is contiguous and at most this long, the stretches
// of neighbouring output elements laid back to back along the kept line (the
// split axes of a reshape that bins, short rows), fold along the kept line
// too, whatever the kind: between two stretches a run keeps no state in
// registers. Longer ones fold run by run, in lanes where the kind allows.
inline constexpr std::uint64_t kShortTail = 8;

// Every output element the chunk covers continues its accumulator with the
// run of its elements (row-major over the reduced axes, counts from
// count_before), or starts it from init() while no outer cell was completed.
// Output elements are folded in groups of neighbours: along the last kept
// axis when its elements are contiguous (their loads then are too) or its
// runs' short contiguous tails are back to back, else gathered row-major
// over the kept axes. A group left short at the end of the chunk is filled
// up to half a group or a whole one with lanes whose results are dropped,
// unless its kind folds each run in lanes of its own.
template <class Kind>
void fold_chunk(const Kind& kind, const ChunkLayout& chunk_layout, const std::byte* chunk,
                std::byte* slots, std::uint64_t count_before, bool holds_values) {
  using T = typename Kind::Input;
  using Acc = typename Kind::Acc;
  const ChunkLayout layout = with_axes_joined(chunk_layout);
  constexpr std::size_t group = kInterleaved<Acc>;
  const std::size_t q = layout.kept_extents.size();
  const std::size_t r = layout.run_extents.size();
  const std::uint64_t item_step = q > 0 ? layout.kept_strides[q - 1] : 0;
  const std::uint64_t tail =
      r > 0 && layout.run_strides[r - 1] == sizeof(T) && layout.run_extents[r - 1] <= kShortTail
          ? layout.run_extents[r - 1]
          : 0;
  const bool tails_along_kept_lines =
      item_step != sizeof(T) && tail > 1 && item_step == tail * sizeof(T);
  const bool along_kept_lines = q > 0 && (item_step == sizeof(T) || tails_along_kept_lines);
  // The kept axes walked one output element (or one line of them) at a time.
  const std::size_t walked = along_kept_lines ? q - 1 : q;
  const std::uint64_t line = along_kept_lines ? layout.kept_extents[q - 1] : 1;
  const std::uint64_t slot_step = along_kept_lines ? layout.slot_strides[q - 1] * sizeof(Acc) : 0;
  const auto kept = layout.kept_extents.span().first(walked);
  const std::uint64_t run_items = try_product(layout.run_extents).value_or(UINT64_MAX);
  DimDyn zeros;
  zeros.resize(walked, 0);
  NdIter it(zeros.span(), kept);
  NdIterStridesOffset source(layout.kept_strides.span().first(walked), 0);
  NdIterStridesOffset slot(layout.slot_strides.span().first(walked), layout.first_slot);
  std::array<const std::byte*, group> sources;
  std::array<std::byte*, group> places;
  std::size_t gathered = 0;
  const auto fold_gathered = [&] {
    fold_runs<group>(
        kind, layout, [&](std::size_t g) { return sources[g]; },
        [&](std::size_t g) { return places[g]; }, count_before, holds_values);
    gathered = 0;
  };
  const auto gather = [&](const std::byte* run, std::byte* place) {
    sources[gathered] = run;
    places[gathered] = place;
    if (++gathered == group) fold_gathered();
  };
  while (it.next()) {
    source.update(it);
    slot.update(it);
    const std::byte* base = chunk + source.offset();
    std::byte* place = slots + slot.offset() * sizeof(Acc);
    if (along_kept_lines) {
      // An in-place kind's accumulators are its outputs, whose line the
      // loop keeps in cache; kept state beside them is folded in registers
      // unless the runs are short or end in short stretches side by side.
      if (slot_step == sizeof(Acc) &&
          (OrderFree<Kind> || tails_along_kept_lines ||
           (line >= kLongKeptLine && (Kind::kInPlace || run_items <= kShortRun)))) {
        if (!tails_along_kept_lines) {
          fold_kept_line<1>(kind, layout.run_extents.span(), layout.run_strides.span(), base, place,
                            line, 1, count_before, holds_values);
          continue;
        }
        const auto outer_extents = layout.run_extents.span().first(r - 1);
        const auto outer_strides = layout.run_strides.span().first(r - 1);
        const auto fold_tails = [&]<std::size_t kTail>() {
          fold_kept_line<kTail>(kind, outer_extents, outer_strides, base, place, line, tail,
                                count_before, holds_values);
        };
        if (tail == 2) {
          fold_tails.template operator()<2>();
        } else if (tail == 3) {
          fold_tails.template operator()<3>();
        } else if (tail == 4) {
          fold_tails.template operator()<4>();
        } else {
          fold_tails.template operator()<0>();
        }
        continue;
      }
      // Contiguous elements' step is a constant, so that the group's runs
      // are offsets from one pointer.
      const auto fold_line_runs = [&](auto step) {
        std::uint64_t j = 0;
        for (; line - j >= group; j += group) {
          const std::byte* first = base + j * step;
          std::byte* first_place = place + j * slot_step;
          fold_runs<group>(
              kind, layout, [=](std::size_t g) { return first + g * step; },
              [=](std::size_t g) { return first_place + g * slot_step; }, count_before,
              holds_values);
        }
        for (; j < line; ++j)
          gather(base + j * step, place + j * slot_step);
      };
      if (tails_along_kept_lines) {
        fold_line_runs(item_step);
      } else {
        fold_line_runs(std::integral_constant<std::uint64_t, sizeof(T)>{});
      }
      continue;
    }
    gather(base, place);
  }
  if (gathered == 1 || OrderFree<Kind>) {
    for (std::size_t g = 0; g < gathered; ++g) {
      fold_runs<1>(
          kind, layout, [&](std::size_t) { return sources[g]; },
          [&](std::size_t) { return places[g]; }, count_before, holds_values);
    }
  } else if (gathered > 1) {
    // A short group still overlaps its chains: the lanes it lacks, up to a
    // half or a whole group, fold the first run again into a slot of their
    // own, whose value is dropped.
    constexpr std::size_t half = group / 2;
    const std::size_t lanes = gathered <= half ? half : group;
    alignas(8) std::array<std::byte, sizeof(Acc)> dropped;
    store_slot(dropped.data(), kind.init());
    for (std::size_t g = gathered; g < lanes; ++g) {
      sources[g] = sources[0];
      places[g] = dropped.data();
    }
    if (lanes == half) {
      fold_runs<half>(
          kind, layout, [&](std::size_t g) { return sources[g]; },
          [&](std::size_t g) { return places[g]; }, count_before, holds_values);
    } else {
      fold_gathered();
    }
  }
}

// fold_chunk over the cells of a chunk on its reduced axes (`cell`, their
// extents), in row-major order of cells: each output element meets the
// chunk's elements as a walk in chunks of one cell would hand them over.
template <class Kind>
void fold_cells(const Kind& kind, const ChunkLayout& layout, std::span<const std::uint64_t> cell,
                const std::byte* chunk, std::byte* slots, std::uint64_t count_before,
                bool holds_values) {
  const std::size_t r = layout.run_extents.size();
  DimDyn zeros, cells;
  zeros.resize(r, 0);
  for (std::size_t j = 0; j < r; ++j)
    cells.push_back(ceil_div(layout.run_extents[j], cell[j]));
  ChunkLayout one = layout;
  NdIter it(zeros.span(), cells.span());
  std::uint64_t count = count_before;
  bool holds = holds_values;
  while (it.next()) {
    std::uint64_t offset = 0, items = 1;
    for (std::size_t j = 0; j < r; ++j) {
      const std::uint64_t start = it.index()[j] * cell[j];
      one.run_extents[j] = std::min(cell[j], layout.run_extents[j] - start);
      offset += start * layout.run_strides[j];
      items *= one.run_extents[j];
    }
    fold_chunk(kind, one, chunk + offset, slots, count, holds);
    count += items;
    holds = true;
  }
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
    // An order-free kind counts its elements only to know the first.
    if (line.src_step == sizeof(T) && (line.position_step == 1 || OrderFree<Kind>)) {
      acc = fold_contiguous(kind, acc, src, line.count, position);
      put(line.slot, acc, position + (line.count - 1) * line.position_step);
      return;
    }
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

}  // namespace nuv::ops::reduction
