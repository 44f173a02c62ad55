// How the positions of a view lie in the node below it: a box of the view
// read through views that only move, repeat or join indices is a few strided
// loop nests over the nodes at the bottom, so a reader can take those nodes
// in their own block order and still know which view position each element
// stands for. A view that only moves indices is the case of one nest that
// passes a request straight down.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "nuv/shape/dimension.hpp"
#include "nuv/storage/core.hpp"

namespace nuv::storage {

class ArrayStorageAny;

// One loop of a nest. Iteration i moves `top_step * i` positions along axis
// `top_axis` of the view the nest started from, and `step * i` positions
// along axis `axis` of the node the nest lies in (none: -1).
struct MappedLoop {
  std::uint64_t extent = 1;
  std::uint64_t top_step = 0;
  std::int64_t step = 0;
  std::uint8_t top_axis = 0;
  std::int8_t axis = -1;
  bool operator==(const MappedLoop&) const = default;
};

// Loops a nest may hold: a view may split a loop in two.
inline constexpr std::size_t kMaxMappedLoops = 2 * NDIM_MAX;
using MappedLoops = ArrayVec<MappedLoop, kMaxMappedLoops>;
using SignedDim = ArrayVec<std::int64_t, NDIM_MAX>;

// The positions start + sum(i_l * step_l) of `node` over every iteration of
// the loops, each standing for the view position top_start + sum(i_l *
// top_step_l) along the loops' top axes. Positions never leave the node's
// shape.
struct MappedBox {
  const ArrayStorageAny* node = nullptr;
  DimDyn top_start;
  SignedDim start;
  MappedLoops loops;
  // Some view on the way down reordered, repeated or joined positions,
  // rather than only moving them by whole axes.
  bool remapped = false;
};

// A view that moves, repeats or joins positions without computing anything.
class IndexMapped {
 public:
  // Appends the loop nests over the nodes below the view that hold the
  // positions of `box` (a nest over the view) and returns true; false,
  // having appended nothing, for a box the view cannot pass down.
  virtual bool map_down(const MappedBox& box, std::vector<MappedBox>& out) const = 0;

 protected:
  ~IndexMapped() = default;
};

// The view behind `node`, if it passes positions down.
const IndexMapped* index_mapped(const ArrayStorageAny& node);

// Extents past this are never mapped, so that signed positions and steps
// cannot wrap.
inline constexpr std::uint64_t kMostMappedExtent = std::uint64_t{1} << 60;

// Whether `node` has positions, and they fit the signed arithmetic of a nest.
bool mappable(const ArrayStorageAny& node);

// A loop whose iterations all stand for the same position of the node below.
inline void stay_in_place(MappedLoop& loop) {
  loop.axis = -1;
  loop.step = 0;
}

// `view`'s map_down of `box`, appended to `out` with every loop of one
// iteration kept in place (a step kept on it could only grow through the
// views below); false, appending nothing, where the view cannot pass it.
bool map_down_once(const IndexMapped& view, const MappedBox& box, std::vector<MappedBox>& out);

// The nests at the bottom of the views below `node` that hold the positions
// of `region` of it, passed down one view at a time without recursion; a
// nest stops at a node that is no view or at a view that cannot pass it
// down. Nothing past `most` nests, or where `node` is too large to map.
std::optional<std::vector<MappedBox>> map_to_bottom(const ArrayStorageAny& node,
                                                    std::span<const IndexRange> region,
                                                    std::size_t most);

// Appends `box` to `out` as a nest over `source`, for a view to remap, and
// returns it; null, appending nothing, where the source's positions do not
// fit a nest.
MappedBox* pass_on(const MappedBox& box, const ArrayStorageAny& source,
                   std::vector<MappedBox>& out);

// The nest over a box of `node` with one loop per axis, step 1, standing for
// the same positions of `node` itself; nothing where an extent is too large.
std::optional<MappedBox> box_of(const ArrayStorageAny& node, std::span<const IndexRange> region);

// The smallest box of `box.node` that holds the nest's positions.
RegionVec bounds_of(const MappedBox& box);

// The same positions with loop `l` cut to iterations [first, first + count).
MappedBox cut_loop(const MappedBox& box, std::size_t l, std::uint64_t first, std::uint64_t count);

// Removes axis `axis` (one position in every nest) from the nest's node
// positions, for the node below a view that adds it.
void drop_axis(MappedBox& box, std::size_t axis);

// A nest's positions along an axis run [first, first + extent) (or down from
// first when step is -1): a single moving loop with step +-1, or none.
struct AxisRun {
  int loop;  // -1: no loop moves along the axis
  std::int64_t first;
  std::uint64_t extent;
  std::int64_t step;
};

// Nests at most that a box is split into for its runs along an axis.
inline constexpr std::uint64_t kMostRunSplits = 4096;

// The loops of `box` that move along `axis` (extent above 1).
using LoopIndices = ArrayVec<std::size_t, kMaxMappedLoops>;
LoopIndices moving_loops(const MappedBox& box, std::size_t axis);

// The nests `loops` of `box` split into, taken an iteration at a time;
// saturating.
std::uint64_t iterations(const MappedBox& box, std::span<const std::size_t> loops);

// Calls `each(sub)` for the nests that hold the positions of `box`, the
// loops `split` taken an iteration at a time, outermost first.
template <class Each>
void for_each_iteration(const MappedBox& box, std::span<const std::size_t> split, Each each);

// Calls `each(sub, run)` for nests `sub` that together hold the positions of
// `box`, each moving along `axis` in one run (AxisRun) that steps by +1, or
// by -1 too unless `ascending`; true, or false having called nothing where
// that would take more than kMostRunSplits nests. Loops along the axis other
// than that run (the years of a reshape over a join, a month of every year)
// are taken an iteration at a time.
template <class Each>
bool for_each_axis_run(const MappedBox& box, std::size_t axis, bool ascending, Each each);

// A view that only moves indices, seen whole: view axis i shows source axis
// `source_axis[i]` (or is a length-1 axis the source lacks: kNewAxis), and
// the view's origin lies at `origin` in the source. Source axes no view axis
// shows stay at their origin position.
struct IndexMap {
  static constexpr std::uint8_t kNewAxis = 0xff;
  const ArrayStorageAny* source = nullptr;
  ArrayVec<std::uint8_t, NDIM_MAX> source_axis;
  DimDyn origin;

  // Where view axis i starts along the source axis it shows.
  std::uint64_t offset(std::size_t i) const {
    return source_axis[i] == kNewAxis ? 0 : origin[source_axis[i]];
  }
  // The source region that backs `region` of the view, and the byte strides
  // (given per view axis) its axes are written at; 0 on an axis the view does
  // not show.
  void source_request(Region region, std::span<const std::uint64_t> strides,
                      RegionVec& source_region, DimDyn& source_strides) const;
};

// The index map of `node` where it is a view whose nest passes down as one
// nest, not remapped, each of its loops stepping +1 along its own source axis
// or staying in place on an axis of one position; nothing otherwise, and for
// an empty view.
std::optional<IndexMap> moved_indices(const ArrayStorageAny& node);

// Appends the nests a view passes `box` (a nest over the view) down as: the
// pieces of `run` (a run along `axis` of `box`) between the view positions in
// `cuts` (ascending), each piece handed to `piece(sub_box, first, extent)`
// with the view position of its first iteration along the axis and its length.
template <class Piece>
void for_each_run_piece(const MappedBox& box, const AxisRun& run,
                        std::span<const std::uint64_t> cuts, Piece piece);

// For a view whose positions along `axis` repeat with `period` (a repeat or a
// tile): hands `piece(sub_box, first, outer)` the part of `run` (ascending)
// before the first multiple of the period, the whole periods after it, and
// the rest, with the view position of each part's first iteration. The
// whole periods come as two loops in place of the run's: `outer` (one
// iteration per period, its source step still to be set) and the inner one,
// appended last (one per position in a period). Contract: the nest has room
// for one more loop.
template <class Piece>
void split_periodic(const MappedBox& box, const AxisRun& run, std::uint64_t period, Piece piece);

}  // namespace nuv::storage

namespace nuv::storage {

template <class Each>
void for_each_iteration(const MappedBox& box, std::span<const std::size_t> split, Each each) {
  if (split.empty()) {
    each(box);
    return;
  }
  for (std::uint64_t i = 0; i < box.loops[split.front()].extent; ++i)
    for_each_iteration(cut_loop(box, split.front(), i, 1), split.subspan(1), each);
}

template <class Each>
bool for_each_axis_run(const MappedBox& box, std::size_t axis, bool ascending, Each each) {
  // The run is a loop that steps by one position; every other loop along the
  // axis is split.
  const LoopIndices moving = moving_loops(box, axis);
  int run = -1;
  LoopIndices outer;
  for (const std::size_t l : moving) {
    const std::int64_t step = box.loops[l].step;
    if (run < 0 && (step == 1 || (step == -1 && !ascending))) {
      run = static_cast<int>(l);
    } else {
      outer.push_back(l);
    }
  }
  const std::span<const std::size_t> split(outer.data(), outer.size());
  if (iterations(box, split) > kMostRunSplits) return false;
  const MappedLoop inner = run < 0 ? MappedLoop{} : box.loops[static_cast<std::size_t>(run)];
  for_each_iteration(box, split, [&](const MappedBox& nest) {
    each(nest, run < 0 ? AxisRun{-1, nest.start[axis], 1, 1}
                       : AxisRun{run, nest.start[axis], inner.extent, inner.step});
  });
  return true;
}

template <class Piece>
void split_periodic(const MappedBox& box, const AxisRun& run, std::uint64_t period, Piece piece) {
  const auto first = static_cast<std::uint64_t>(run.first);
  if (run.loop < 0) {
    piece(box, first, std::nullopt);
    return;
  }
  const auto l = static_cast<std::size_t>(run.loop);
  const std::uint64_t head = std::min(run.extent, (period - first % period) % period);
  const std::uint64_t whole = (run.extent - head) / period;
  const std::uint64_t rest = run.extent - head - whole * period;
  if (head > 0) piece(cut_loop(box, l, 0, head), first, std::nullopt);
  if (whole > 0) {
    MappedBox sub = cut_loop(box, l, head, whole * period);
    MappedLoop inner = sub.loops[l];
    inner.extent = period;
    MappedLoop& outer = sub.loops[l];
    outer.extent = whole;
    outer.top_step *= period;
    sub.loops.push_back(inner);
    piece(std::move(sub), first + head, std::optional<std::size_t>(l));
  }
  if (rest > 0) {
    piece(cut_loop(box, l, head + whole * period, rest), first + head + whole * period,
          std::nullopt);
  }
}

template <class Piece>
void for_each_run_piece(const MappedBox& box, const AxisRun& run,
                        std::span<const std::uint64_t> cuts, Piece piece) {
  std::uint64_t i = 0;
  while (i < run.extent) {
    const std::int64_t at = run.first + static_cast<std::int64_t>(i) * run.step;
    // Iterations left before the position crosses a cut.
    std::uint64_t count = run.extent - i;
    for (const std::uint64_t c : cuts) {
      const auto cut = static_cast<std::int64_t>(c);
      if (run.step > 0 && cut > at) count = std::min<std::uint64_t>(count, cut - at);
      if (run.step < 0 && cut <= at) count = std::min<std::uint64_t>(count, at - cut + 1);
    }
    const MappedBox sub = run.loop < 0 ? box : cut_loop(box, run.loop, i, count);
    piece(sub, static_cast<std::uint64_t>(at), count);
    i += count;
  }
}

}  // namespace nuv::storage
