// Planning a reduction over remapping views as loop nests over their sources,
// and folding the sources block by block.
#include "nuv/read/source_order.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <type_traits>

#include "nuv/ops/reduction/walk.hpp"
#include "nuv/read/compose.hpp"
#include "nuv/read/job.hpp"
#include "nuv/read/relayout_scope.hpp"
#include "nuv/read/remap_scatter.hpp"
#include "nuv/util/checked.hpp"
#include "nuv/util/interrupt.hpp"
#include "nuv/util/scope_exit.hpp"

namespace nuv::read {

using storage::ArrayStorageAny;
using storage::IndexRange;
using storage::MappedBox;
using storage::Region;

namespace {

// What a fold of the whole output keeps decoded at most: the blocks that the
// chunks of its walk share at their edges.
constexpr std::uint64_t kWholeFoldKeeps = 2 * kScatterChunkBytes;

// The reads of one chunk across nests held at once at most, and the bytes of
// each read folded at a time: a slab whose output, beside the slabs of the
// other reads, a core's cache holds.
constexpr std::uint64_t kMostHeldBytes = kScatterChunkBytes;
constexpr std::uint64_t kSlabBytes = std::uint64_t{128} << 10;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
std::int64_t ceil_div_signed(std::int64_t a, std::int64_t b) {
  return -floor_div(-a, b);
}

// Where the view's positions go: per axis of the reduction's input, the
// accumulator slots (kept axes, row-major over the requested region) or the
// fold positions (reduced axes, row-major over them) one step moves.
struct Strides {
  std::span<const bool> reduced;
  DimDyn slot;
  DimDyn position;
};

Strides strides_of(std::span<const std::uint64_t> shape, std::span<const bool> reduced,
                   Region region) {
  Strides s{reduced, {}, {}};
  s.slot.resize(shape.size(), 0);
  s.position.resize(shape.size(), 0);
  std::uint64_t slot = 1, position = 1;
  for (std::size_t a = shape.size(); a-- > 0;) {
    if (reduced[a]) {
      s.position[a] = position;
      position *= shape[a];
    } else {
      s.slot[a] = slot;
      slot *= region[a].len();
    }
  }
  return s;
}

// The first loop (by fold position step) along which a later fold position
// would lie in an earlier block of the source: -1 when none does, -2 when no
// walk of the source keeps the order (reduced positions move along two source
// axes, or down one).
int first_out_of_order(const MappedBox& box, const Strides& strides) {
  std::vector<std::size_t> order;
  int axis = -1;
  for (std::size_t l = 0; l < box.loops.size(); ++l) {
    const storage::MappedLoop& loop = box.loops[l];
    if (!strides.reduced[loop.top_axis] || loop.extent <= 1) continue;
    order.push_back(l);
    if (loop.step == 0) continue;
    if (loop.step < 0 || (axis >= 0 && axis != loop.axis)) return -2;
    axis = loop.axis;
  }
  const auto position_step = [&](std::size_t l) {
    return box.loops[l].top_step * strides.position[box.loops[l].top_axis];
  };
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return position_step(a) > position_step(b);
  });
  for (std::size_t r = 0; r < order.size(); ++r) {
    std::uint64_t later_positions = 0;
    std::int64_t later_steps = 0;
    for (std::size_t q = r + 1; q < order.size(); ++q) {
      const storage::MappedLoop& inner = box.loops[order[q]];
      later_positions += position_step(order[q]) * (inner.extent - 1);
      later_steps += inner.step * static_cast<std::int64_t>(inner.extent - 1);
    }
    // Loops that do not nest like digits never come out of a box.
    if (position_step(order[r]) <= later_positions) return -2;
    if (box.loops[order[r]].step < later_steps) return static_cast<int>(order[r]);
  }
  return -1;
}

// A loop whose iterations leave positions between them along their source
// axis: reduced (the reduced axis of a reshape, for part of the output), or
// kept and a whole block or more apart. Walking the box's bounding box would
// read the positions between them, and the blocks that hold only those. -1
// when none does.
int loop_with_gaps(const MappedBox& box, const Strides& strides) {
  for (std::size_t l = 0; l < box.loops.size(); ++l) {
    const storage::MappedLoop& loop = box.loops[l];
    if (loop.extent <= 1 || loop.axis < 0) continue;
    const std::uint64_t step = static_cast<std::uint64_t>(std::abs(loop.step));
    std::uint64_t inner = 0;
    for (const storage::MappedLoop& other : box.loops) {
      const std::uint64_t s = static_cast<std::uint64_t>(std::abs(other.step));
      if (other.axis == loop.axis && s < step) inner += s * (other.extent - 1);
    }
    const std::uint64_t block =
        strides.reduced[loop.top_axis]
            ? 1
            : std::max<std::uint64_t>(box.node->block_shape()[loop.axis], 1);
    if (step > inner && step - inner - 1 >= block) return static_cast<int>(l);
  }
  return -1;
}

// The place of input axis `axis`, a kept one, among the kept axes.
std::size_t kept_axis(std::span<const bool> reduced, std::size_t axis) {
  return static_cast<std::size_t>(std::count(reduced.begin(), reduced.begin() + axis, false));
}

// Whether two nests fold into some output element both.
template <class Nest>
bool share_outputs(const Nest& a, const Nest& b) {
  for (std::size_t j = 0; j < a.kept_low.size(); ++j)
    if (a.kept_low[j] > b.kept_high[j] || b.kept_low[j] > a.kept_high[j]) return false;
  return true;
}

// `chunk` moved by `shift`, which keeps it inside the source.
storage::RegionVec shifted(const storage::RegionVec& chunk, const storage::SignedDim& shift) {
  storage::RegionVec at;
  for (std::size_t k = 0; k < chunk.size(); ++k) {
    const auto by = static_cast<std::uint64_t>(shift[k]);  // modulo 2^64
    at.push_back({chunk[k].start + by, chunk[k].end + by});
  }
  return at;
}

}  // namespace

std::optional<SourceOrderFold> SourceOrderFold::plan(const ArrayStorageAny& input,
                                                     std::span<const bool> reduced, Region region,
                                                     bool rewritten) {
  const auto shape = input.shape();
  const storage::RegionVec input_region = ops::reduction::input_region_of(shape, reduced, region);
  std::size_t cut_axes = 0;  // of the output
  for (std::size_t a = 0; a < shape.size(); ++a) {
    if (reduced[a] && shape[a] == 0) return std::nullopt;
    cut_axes += input_region[a] != IndexRange{0, shape[a]} ? 1 : 0;
  }
  // The nests at the bottom of the views: none where no view remaps
  // positions, unless the tree is one rewritten for the read.
  std::optional<std::vector<MappedBox>> boxes =
      storage::map_to_bottom(input, input_region.span(), kMostNests);
  if (!boxes ||
      (!rewritten && std::ranges::none_of(*boxes, [](const MappedBox& b) { return b.remapped; }))) {
    return std::nullopt;
  }
  const Strides strides = strides_of(shape, reduced, input_region.span());

  // A loop that repeats the same source positions along a reduced axis (a
  // tile) comes back to the source once per iteration, and one whose
  // iterations lie blocks apart would read the blocks between them: the
  // iterations of either are walked one after another.
  std::vector<MappedBox> ordered;
  while (!boxes->empty()) {
    MappedBox box = std::move(boxes->back());
    boxes->pop_back();
    const int l = first_out_of_order(box, strides);
    const int cut = l == -1 ? loop_with_gaps(box, strides) : l;
    if (cut == -1) {
      ordered.push_back(std::move(box));
    } else if (cut == -2 || (cut == l && box.loops[l].step != 0)) {
      return std::nullopt;
    } else {
      for (std::uint64_t i = 0; i < box.loops[cut].extent; ++i)
        boxes->push_back(storage::cut_loop(box, cut, i, 1));
    }
    if (boxes->size() + ordered.size() > kMostNests) return std::nullopt;
  }

  SourceOrderFold plan;
  plan.part_ = cut_axes > 0;
  // A part cut along one axis only (a band of whole rows) is followed by
  // the next band: it comes back only to the blocks at its edge.
  plan.sweeps_back_ = cut_axes > 1;
  for (const MappedBox& box : ordered) {
    Nest nest{box.node, box.start, 0, 0, {}, storage::bounds_of(box), {}, {}};
    for (std::size_t a = 0; a < shape.size(); ++a) {
      if (reduced[a]) {
        nest.position += box.top_start[a] * strides.position[a];
      } else {
        nest.slot += (box.top_start[a] - input_region[a].start) * strides.slot[a];
        nest.kept_low.push_back(box.top_start[a]);
      }
    }
    nest.kept_high = nest.kept_low;
    std::vector<bool> is_reduced;
    for (const storage::MappedLoop& m : box.loops) {
      if (m.extent <= 1) continue;
      const bool r = reduced[m.top_axis];
      nest.loops.push_back(
          Loop{m.extent, m.axis, m.axis < 0 ? 0 : m.step,
               r ? 0 : static_cast<std::int64_t>(m.top_step * strides.slot[m.top_axis]),
               r ? m.top_step * strides.position[m.top_axis] : 0});
      is_reduced.push_back(r);
      if (!r) nest.kept_high[kept_axis(reduced, m.top_axis)] += m.top_step * (m.extent - 1);
    }
    // Outermost first: loops that stay in place, then by source axis and by
    // step, so that the innermost runs along the source's rows; reduced loops
    // then take their places in order of fold position.
    std::vector<std::size_t> by_place(nest.loops.size());
    std::iota(by_place.begin(), by_place.end(), 0);
    std::stable_sort(by_place.begin(), by_place.end(), [&](std::size_t a, std::size_t b) {
      const Loop &x = nest.loops[a], &y = nest.loops[b];
      const int xa = x.step == 0 ? -1 : x.axis, ya = y.step == 0 ? -1 : y.axis;
      if (xa != ya) return xa < ya;
      return std::abs(x.step) > std::abs(y.step);
    });
    std::vector<std::size_t> reduced_loops;
    for (std::size_t l = 0; l < nest.loops.size(); ++l)
      if (is_reduced[l]) reduced_loops.push_back(l);
    std::stable_sort(reduced_loops.begin(), reduced_loops.end(), [&](std::size_t a, std::size_t b) {
      return nest.loops[a].position_step > nest.loops[b].position_step;
    });
    std::vector<Loop> loops;
    std::size_t next_reduced = 0;
    for (const std::size_t l : by_place)
      loops.push_back(nest.loops[is_reduced[l] ? reduced_loops[next_reduced++] : l]);
    nest.loops = std::move(loops);

    for (std::size_t l = 0; l < nest.loops.size(); ++l) {
      Loop& loop = nest.loops[l];
      if (loop.axis < 0) continue;
      for (std::size_t q = l + 1; q < nest.loops.size(); ++q) {
        const Loop& inner = nest.loops[q];
        if (inner.axis != loop.axis) continue;
        const std::int64_t s = inner.step * static_cast<std::int64_t>(inner.extent - 1);
        loop.rest_low += std::min<std::int64_t>(s, 0);
        loop.rest_high += std::max<std::int64_t>(s, 0);
      }
    }
    plan.nests_.push_back(std::move(nest));
  }

  // Nests that share output elements must not share fold positions: each
  // output element then meets them one after another, lowest positions first.
  std::ranges::stable_sort(plan.nests_, std::less{}, &Nest::position);
  for (std::size_t x = 0; x < plan.nests_.size(); ++x) {
    const Nest& a = plan.nests_[x];
    std::uint64_t last = a.position;
    for (const Loop& loop : a.loops)
      last += loop.position_step * (loop.extent - 1);
    for (std::size_t y = x + 1; y < plan.nests_.size() && plan.nests_[y].position <= last; ++y)
      if (share_outputs(a, plan.nests_[y])) return std::nullopt;
  }
  return plan;
}

bool SourceOrderFold::same_loops(const Loop& a, const Loop& b) {
  return a.extent == b.extent && a.axis == b.axis && a.step == b.step &&
         a.slot_step == b.slot_step && a.position_step == b.position_step;
}

std::optional<std::uint64_t> SourceOrderFold::most_decodes() const {
  std::uint64_t most = 0;
  for (const Nest& nest : nests_) {
    const auto add = [&](const ArrayStorageAny* node, std::vector<const ArrayStorageAny*>& below) {
      if (storage::index_mapped(*node) != nullptr) return false;
      const std::vector<const ArrayStorageAny*> operands = node->operands();
      below.insert(below.end(), operands.begin(), operands.end());
      if (!operands.empty() || !node->constant_item().empty()) return true;
      if (node->as_compact() == nullptr) return false;
      std::uint64_t blocks = 2;
      for (std::size_t k = 0; k < node->ndim(); ++k) {
        const std::uint64_t b = std::max<std::uint64_t>(node->block_shape()[k], 1);
        blocks = saturating_mul(blocks, ceil_div(node->shape()[k], b));
      }
      most = saturating_add(most, blocks);
      return true;
    };
    if (!storage::walk_down<const ArrayStorageAny*>({nest.source}, SIZE_MAX, add))
      return std::nullopt;
  }
  return most;
}

void SourceOrderFold::fold_chunk(const Nest& nest, Region chunk, const std::byte* data,
                                 const storage::LineFold& fold) const {
  const std::size_t n = chunk.size();
  const std::uint64_t itemsize = nest.source->dtype().itemsize();
  const DimDyn bytes = storage::contiguous_strides(storage::region_extents(chunk).span(), itemsize);
  // Axes no loop moves along hold one position, which the chunk must hold.
  ArrayVec<bool, NDIM_MAX> moves;
  moves.resize(n, false);
  for (const Loop& loop : nest.loops)
    if (loop.axis >= 0) moves[loop.axis] = true;
  std::int64_t offset = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const auto lo = static_cast<std::int64_t>(chunk[k].start);
    const auto hi = static_cast<std::int64_t>(chunk[k].end);
    if (!moves[k] && (nest.start[k] < lo || nest.start[k] >= hi)) return;
    offset += (nest.start[k] - lo) * static_cast<std::int64_t>(bytes[k]);
  }
  const std::size_t depth = nest.loops.size();
  if (depth == 0) {
    fold(FoldLine{data + offset, 0, 1, nest.slot, 0, nest.position, 0});
    return;
  }
  storage::SignedDim at = nest.start;
  // Iterations of `loop` whose positions along its axis, with what the loops
  // after it may add, can lie inside the chunk.
  const auto range = [&](const Loop& loop) -> std::pair<std::int64_t, std::int64_t> {
    const auto last = static_cast<std::int64_t>(loop.extent) - 1;
    if (loop.axis < 0) return {0, last};
    const IndexRange r = chunk[loop.axis];
    const std::int64_t low = static_cast<std::int64_t>(r.start) - at[loop.axis] - loop.rest_high;
    const std::int64_t high = static_cast<std::int64_t>(r.end) - 1 - at[loop.axis] - loop.rest_low;
    std::int64_t first = 0, end = last;
    if (loop.step > 0) {
      first = ceil_div_signed(low, loop.step);
      end = floor_div(high, loop.step);
    } else if (loop.step < 0) {
      first = ceil_div_signed(high, loop.step);
      end = floor_div(low, loop.step);
    } else if (low > 0 || high < 0) {
      return {1, 0};
    }
    return {std::max<std::int64_t>(first, 0), std::min(end, last)};
  };
  const auto byte_step = [&](const Loop& loop) {
    return loop.axis < 0 ? 0 : loop.step * static_cast<std::int64_t>(bytes[loop.axis]);
  };
  // Depth is bounded by the loops a nest holds, not by the tree.
  const auto walk = [&](const auto& self, std::size_t l, std::int64_t off, std::int64_t slot,
                        std::uint64_t position) -> void {
    const Loop& loop = nest.loops[l];
    const auto [first, end] = range(loop);
    if (first > end) return;
    const std::int64_t step = byte_step(loop);
    if (l + 1 == depth) {
      fold(FoldLine{data + (off + first * step), step, static_cast<std::uint64_t>(end - first + 1),
                    static_cast<std::uint64_t>(slot + first * loop.slot_step), loop.slot_step,
                    position + static_cast<std::uint64_t>(first) * loop.position_step,
                    loop.position_step});
      return;
    }
    const std::int64_t before = loop.axis < 0 ? 0 : at[loop.axis];
    for (std::int64_t i = first; i <= end; ++i) {
      if (loop.axis >= 0) at[loop.axis] = before + i * loop.step;
      self(self, l + 1, off + i * step, slot + i * loop.slot_step,
           position + static_cast<std::uint64_t>(i) * loop.position_step);
    }
    if (loop.axis >= 0) at[loop.axis] = before;
  };
  walk(walk, 0, offset, static_cast<std::int64_t>(nest.slot), nest.position);
}

void SourceOrderFold::run(storage::ReadContext& ctx, const storage::LineFold& fold) const {
  // A reader that takes the output in parts smaller than the sources' blocks
  // (a materialisation in chunks, row-major, of an output too large to keep)
  // comes back to the same blocks once it has swept the rest of the output:
  // the blocks of such a sweep (the footprints, whole past their outermost
  // axis) stay decoded. A band comes back only to the blocks of its own
  // footprint, a fold of the whole output only to the blocks its chunks
  // share at their edges.
  std::uint64_t blocks_bytes = 0;
  for (const Nest& nest : nests_) {
    const storage::ArrayStorageAny& source = *nest.source;
    std::size_t outermost = source.ndim();
    for (const Loop& loop : nest.loops)
      if (loop.axis >= 0) outermost = std::min<std::size_t>(outermost, loop.axis);
    std::uint64_t bytes = source.dtype().itemsize();
    storage::RegionVec kept;
    for (std::size_t k = 0; k < source.ndim(); ++k) {
      const std::uint64_t b = std::max<std::uint32_t>(source.block_shape()[k], 1);
      const IndexRange r =
          sweeps_back_ && k > outermost ? IndexRange{0, source.shape()[k]} : nest.footprint[k];
      kept.push_back(r);
      bytes = saturating_mul(bytes, saturating_mul(b, ceil_div(r.end, b) - r.start / b));
    }
    // The blocks of the leaves under an element-wise source, each on its own
    // grid, where they are few enough to count.
    if (const std::optional<std::uint64_t> under = decoded_bytes_under(source, kept.span()))
      bytes = *under;
    blocks_bytes = saturating_add(blocks_bytes, bytes);
  }
  // The reader's plan keeps them until the whole read is over; a fold read
  // on its own keeps them in a plan of its own.
  Job job(ctx);
  const std::uint64_t keep = part_ ? blocks_bytes : std::min(blocks_bytes, kWholeFoldKeeps);
  job.within(ctx, {.one_plan = true, .decoded = keep}, [&] {
    std::uint64_t alignment = 1;
    for (const Nest& nest : nests_)
      alignment = std::max<std::uint64_t>(alignment, nest.source->dtype().alignment());
    codec::TmpBuf scratch = ctx.pool().get(0, alignment);
    const auto read_and_fold = [&](const Nest& nest, Region chunk) {
      // Chunks taken across nests read many times a chunk between the walk's
      // own checks.
      check_interrupt();
      const ArrayStorageAny& source = *nest.source;
      scratch.resize(storage::region_nitems(chunk) * source.dtype().itemsize());
      source.read_data(chunk, scratch.span(), ctx);
      fold_chunk(nest, chunk, scratch.data(), fold);
    };
    // Reads of one chunk across nests fold into the same output elements.
    // Read all at once, they are folded slab after slab, each slab across
    // every read: the output under a slab stays in a core's cache, where
    // under a whole chunk it is swept once per read.
    std::vector<std::pair<const Nest*, storage::RegionVec>> across;
    const auto fold_across = [&] {
      const storage::RegionVec& first = across.front().second;
      const std::uint64_t itemsize = across.front().first->source->dtype().itemsize();
      const std::uint64_t bytes = storage::region_nitems(first.span()) * itemsize;
      const std::uint64_t stride =
          ceil_div(std::max<std::uint64_t>(bytes, 1), alignment) * alignment;
      if (across.size() < 2 || first.empty() || stride > kMostHeldBytes / across.size()) {
        for (const auto& [nest, chunk] : across)
          read_and_fold(*nest, chunk.span());
        return;
      }
      scratch.resize(stride * across.size());
      for (std::size_t j = 0; j < across.size(); ++j) {
        check_interrupt();
        across[j].first->source->read_data(across[j].second.span(),
                                           scratch.span().subspan(j * stride, bytes), ctx);
      }
      // Slabs along the first axis longer than one, which keep the rest of
      // each read's layout.
      std::size_t axis = 0;
      while (axis + 1 < first.size() && first[axis].len() == 1)
        ++axis;
      const std::uint64_t rows = first[axis].len();
      const std::uint64_t row_bytes = bytes / std::max<std::uint64_t>(rows, 1);
      const std::uint64_t step =
          std::max<std::uint64_t>(kSlabBytes / std::max<std::uint64_t>(row_bytes, 1), 1);
      storage::RegionVec slab;
      for (std::uint64_t r = 0; r < rows; r += step) {
        const std::uint64_t end = std::min(rows, r + step);
        for (std::size_t j = 0; j < across.size(); ++j) {
          slab = across[j].second;
          slab[axis] = {slab[axis].start + r, slab[axis].start + end};
          const std::byte* data = scratch.data() + j * stride + r * row_bytes;
          fold_chunk(*across[j].first, slab.span(), data, fold);
        }
      }
    };
    std::uint64_t pieces = 0;
    for (const Nest& nest : nests_) {
      std::uint64_t count = 0;
      for_each_source_chunk(*nest.source, nest.footprint.span(), [&](Region) { ++count; });
      pieces = std::max(pieces, count);
    }
    RelayoutScope& scope = *job.scope();
    const ScopeExit folding(
        [&scope, before = scope.fold_in_pieces(pieces)] { scope.fold_in_pieces(before); });
    if (const std::optional<std::vector<Sweep>> sweeps = this->sweeps()) {
      for (const Sweep& sweep : *sweeps) {
        const Nest& first = *sweep.members.front().nest;
        for_each_source_chunk(*first.source, sweep.footprint.span(), [&](Region chunk) {
          const storage::RegionVec own(chunk);
          across.clear();
          for (const Member& member : sweep.members)
            across.emplace_back(member.nest, shifted(own, member.shift));
          fold_across();
        });
      }
      return;
    }
    for (const Nest& nest : nests_) {
      for_each_source_chunk(*nest.source, nest.footprint.span(),
                            [&](Region chunk) { read_and_fold(nest, chunk); });
    }
  });
}

std::optional<std::vector<SourceOrderFold::Sweep>> SourceOrderFold::sweeps() const {
  if (nests_.size() < 2 && (nests_.empty() || nests_.front().loops.empty())) return std::nullopt;
  struct Entry {
    Member member;
    storage::RegionVec footprint;
    std::span<const Loop> loops;  // those left in each member
  };
  std::vector<Entry> entries;
  for (const Nest& nest : nests_) {
    storage::SignedDim none;
    none.resize(nest.source->ndim(), 0);
    const Loop* outer = nest.loops.empty() ? nullptr : &nest.loops.front();
    // Iterations of more than one element each, few enough to be nests.
    const bool across = outer != nullptr && nest.loops.size() > 1 && outer->extent > 1 &&
                        outer->axis >= 0 && outer->step > 0 && outer->position_step != 0 &&
                        outer->slot_step == 0 && entries.size() + outer->extent <= kMostNests;
    const std::span<const Loop> rest = std::span(nest.loops).subspan(across ? 1 : 0);
    // Each member folds one element into each of its output elements.
    for (const Loop& loop : rest)
      if (loop.position_step != 0) return std::nullopt;
    if (!across) {
      entries.push_back({{&nest, none}, nest.footprint, rest});
      continue;
    }
    const auto axis = static_cast<std::size_t>(outer->axis);
    const auto span = static_cast<std::uint64_t>(outer->rest_high - outer->rest_low) + 1;
    if (static_cast<std::uint64_t>(outer->step) < span) return std::nullopt;
    storage::RegionVec first = nest.footprint;
    first[axis] = {first[axis].start, first[axis].start + span};
    for (std::uint64_t i = 0; i < outer->extent; ++i) {
      storage::SignedDim shift = none;
      shift[axis] = outer->step * static_cast<std::int64_t>(i);
      entries.push_back({{&nest, shift}, first, rest});
    }
  }
  const auto same_group = [&](const Entry& a, const Entry& b) {
    return a.member.nest->source == b.member.nest->source &&
           a.member.nest->slot == b.member.nest->slot &&
           std::ranges::equal(a.loops, b.loops, same_loops) &&
           std::ranges::equal(storage::region_extents(a.footprint.span()),
                              storage::region_extents(b.footprint.span()));
  };
  std::vector<std::vector<const Entry*>> groups;
  bool paired = false;
  for (const Entry& entry : entries) {
    const auto group = std::ranges::find_if(
        groups, [&](const auto& g) { return same_group(*g.front(), entry); });
    if (group == groups.end()) {
      groups.push_back({&entry});
    } else {
      group->push_back(&entry);
      paired = true;
    }
  }
  if (!paired) return std::nullopt;
  // Members of one group fold into the same output elements; two groups
  // that meet would each have to wait for the other.
  for (std::size_t x = 0; x < groups.size(); ++x)
    for (std::size_t y = x + 1; y < groups.size(); ++y)
      if (share_outputs(*groups[x].front()->member.nest, *groups[y].front()->member.nest))
        return std::nullopt;
  std::vector<Sweep> sweeps;
  for (const std::vector<const Entry*>& group : groups) {
    const Entry& first = *group.front();
    Sweep sweep{first.footprint, {}};
    for (const Entry* entry : group) {
      storage::SignedDim shift = entry->member.shift;
      for (std::size_t k = 0; k < shift.size(); ++k)
        shift[k] += static_cast<std::int64_t>(entry->footprint[k].start) -
                    static_cast<std::int64_t>(first.footprint[k].start);
      sweep.members.push_back({entry->member.nest, shift});
    }
    // Members share no block: along the axes they lie apart on, each begins
    // and ends on block edges.
    const ArrayStorageAny& source = *first.member.nest->source;
    ArrayVec<bool, NDIM_MAX> spread;
    for (std::size_t k = 0; k < source.ndim(); ++k) {
      spread.push_back(std::ranges::any_of(sweep.members, [&](const Member& m) {
        return m.shift[k] != sweep.members.front().shift[k];
      }));
    }
    for (const Member& member : sweep.members) {
      storage::RegionVec own = storage::full_region(source.shape());
      const storage::RegionVec at = shifted(first.footprint, member.shift);
      for (std::size_t k = 0; k < own.size(); ++k)
        if (spread[k]) own[k] = at[k];
      if (!on_block_edges(source, own.span())) return std::nullopt;
    }
    // A part keeps every block of its footprint decoded (see run()); a fold of
    // the whole output, only what its chunks share at their edges, which the
    // reads of every member would take in turn: there they share no block.
    // Members begin on block edges, so lie whole blocks apart: the first
    // one's chunks answer for all.
    bool apart = true;
    const auto check = [&](Region chunk) { apart = apart && on_block_edges(source, chunk); };
    if (!part_) for_each_source_chunk(source, first.footprint.span(), check);
    if (!apart) return std::nullopt;
    sweeps.push_back(std::move(sweep));
  }
  return sweeps;
}

std::optional<SourceOrderFold> copy_plan(const ArrayStorageAny& node, Region region) {
  // Nothing reduced: each output element is one source element, its slot its
  // row-major place in the region.
  ArrayVec<bool, NDIM_MAX> reduced;
  reduced.resize(node.ndim(), false);
  return SourceOrderFold::plan(node, reduced.span(), region);
}

void copy_in_source_order(const SourceOrderFold& plan, std::uint64_t item_bytes,
                          std::span<std::byte> out, storage::ReadContext& ctx) {
  const auto itemsize = static_cast<std::int64_t>(item_bytes);
  // Items of a size a register holds are copied as such, others byte-wise.
  const auto copy_as = [&]<class Item>(const Item*) {
    plan.run(ctx, [&](const FoldLine& line) {
      std::byte* to = out.data() + static_cast<std::int64_t>(line.slot) * itemsize;
      if (line.slot_step == 1 && line.src_step == itemsize) {
        std::memcpy(to, line.src, line.count * static_cast<std::uint64_t>(itemsize));
        return;
      }
      const std::byte* from = line.src;
      const std::int64_t to_step = line.slot_step * itemsize;
      for (std::uint64_t i = 0; i < line.count; ++i) {
        if constexpr (std::is_void_v<Item>) {
          std::memcpy(to, from, static_cast<std::size_t>(itemsize));
        } else {
          std::memcpy(to, from, sizeof(Item));
        }
        to += to_step;
        from += line.src_step;
      }
    });
  };
  switch (itemsize) {
    case 1:
      return copy_as(static_cast<const std::uint8_t*>(nullptr));
    case 2:
      return copy_as(static_cast<const std::uint16_t*>(nullptr));
    case 4:
      return copy_as(static_cast<const std::uint32_t*>(nullptr));
    case 8:
      return copy_as(static_cast<const std::uint64_t*>(nullptr));
    default:
      return copy_as(static_cast<const void*>(nullptr));
  }
}

}  // namespace nuv::read
