// Moving views above the element-wise nodes over them, once per node.
#include "nuv/read/compose.hpp"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <unordered_set>
#include <vector>

#include "nuv/error.hpp"
#include "nuv/ops/shape_ops/broadcast.hpp"
#include "nuv/ops/shape_ops/reshape.hpp"
#include "nuv/ops/shape_ops/slice.hpp"
#include "nuv/shape/iter/nd.hpp"
#include "nuv/storage/index_map.hpp"
#include "nuv/storage/scalar.hpp"
#include "nuv/util/checked.hpp"
#include "nuv/util/stack_guard.hpp"

namespace nuv::read {

using storage::ArrayStorageAny;
using storage::MappedBox;

namespace {

bool same_node(const ArrayStorageAny& a, const ArrayStorageAny& b) {
  return a.node() == b.node();
}

std::ptrdiff_t operand_index(const std::vector<const ArrayStorageAny*>& operands,
                             const ArrayStorageAny* node) {
  const auto at = std::find(operands.begin(), operands.end(), node);
  return at == operands.end() ? -1 : at - operands.begin();
}

bool same_loops(const MappedBox& a, const MappedBox& b) {
  return a.top_start == b.top_start && a.start == b.start && a.remapped == b.remapped &&
         std::ranges::equal(a.loops, b.loops);
}

// Whether the views `a` and `b`, of one shape, show the positions of their
// operands alike: then `a` rebuilt over `b`'s operands is `b`. The views
// answer through the index protocol, one level down.
bool same_map(const ArrayStorageAny& a, const ArrayStorageAny& b) {
  if (same_node(a, b)) return true;
  const storage::IndexMapped* va = storage::index_mapped(a);
  const storage::IndexMapped* vb = storage::index_mapped(b);
  if (va == nullptr || vb == nullptr) return false;
  const std::vector<const ArrayStorageAny*> oa = a.operands(), ob = b.operands();
  if (oa.empty() || oa.size() != ob.size()) return false;
  for (std::size_t i = 0; i < oa.size(); ++i) {
    if (!std::ranges::equal(oa[i]->shape(), ob[i]->shape())) return false;
  }
  const storage::RegionVec whole = storage::full_region(a.shape());
  const std::optional<MappedBox> ba = storage::box_of(a, whole.span());
  const std::optional<MappedBox> bb = storage::box_of(b, whole.span());
  if (!ba || !bb) return false;
  std::vector<MappedBox> da, db;
  if (!va->map_down(*ba, da) || !vb->map_down(*bb, db) || da.size() != db.size()) return false;
  for (std::size_t i = 0; i < da.size(); ++i) {
    const std::ptrdiff_t ia = operand_index(oa, da[i].node);
    if (ia < 0 || ia != operand_index(ob, db[i].node) || !same_loops(da[i], db[i])) return false;
  }
  return true;
}

// The source of a view that shows it as it is (a broadcast or a slice that
// changes nothing, as the binding wraps operands in), or null.
const ArrayStorageAny* unchanged_source(const ArrayStorageAny& node) {
  const std::optional<storage::IndexMap> map = storage::moved_indices(node);
  if (!map || !std::ranges::equal(map->source->shape(), node.shape())) return nullptr;
  for (std::size_t i = 0; i < map->source_axis.size(); ++i)
    if (map->source_axis[i] != i || map->origin[i] != 0) return nullptr;
  return map->source;
}

// A reshape of a reshape as one reshape of the inner one's source; a reshape
// back to its source's shape (a split undone by a merge) as the source.
ArrayStorageAny collapsed(ArrayStorageAny view) {
  while (view.reshaped_source() != nullptr &&
         view.reshaped_source()->reshaped_source() != nullptr) {
    const ArrayStorageAny inner = *view.reshaped_source()->reshaped_source();
    std::shared_ptr<const storage::ArrayStorage> one =
        view.with_operands(std::span<const ArrayStorageAny>(&inner, 1));
    if (one == nullptr) break;
    view = ArrayStorageAny(std::move(one));
  }
  if (const ArrayStorageAny* source = view.reshaped_source();
      source != nullptr && std::ranges::equal(source->shape(), view.shape())) {
    return *source;
  }
  return view;
}

// Chunks a prediction counts at most: one nest walk each.
constexpr std::uint64_t kMostPredictedChunks = std::uint64_t{1} << 14;
// Blocks one chunk is followed through at most; a chunk past it touches
// enough blocks to be predicted costly anyway.
constexpr std::uint64_t kMostBlocksPerChunk = 4096;

// The blocks of `box.node` that the nest's positions lie in, as numbers
// unique to the node, handed to `visit`; false past `most` blocks.
template <class Visit>
bool for_each_block(const MappedBox& box, std::uint64_t most, Visit visit) {
  const ArrayStorageAny& node = *box.node;
  const std::size_t n = node.ndim();
  const storage::RegionVec bounds = storage::bounds_of(box);
  DimDyn first, end, grid;
  std::uint64_t count = 1;
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint64_t b = std::max<std::uint64_t>(node.block_shape()[k], 1);
    first.push_back(bounds[k].start / b);
    end.push_back((bounds[k].end - 1) / b + 1);
    grid.push_back(ceil_div(node.shape()[k], b));
    count *= end[k] - first[k];
    if (count > most) return false;
  }
  const auto salt = reinterpret_cast<std::uintptr_t>(node.node().get());
  NdIter it(first.span(), end.span());
  while (it.next()) {
    std::uint64_t number = 0;
    for (std::size_t k = 0; k < n; ++k)
      number = number * grid[k] + it.index()[k];
    visit(number * 0x9E3779B97F4A7C15u ^ salt);
  }
  return true;
}

// Element-wise steps and views followed down to the compressed leaves under
// a node; deeper, the node counts as a leaf of its own.
constexpr int kMostLeafLevels = 8;

// reaches_leaves by node and levels.
using Known = std::map<std::pair<const ArrayStorageAny*, int>, bool>;

// Whether every path from `node` reaches compressed leaves, single values or
// other nodes (a nested reduction, counted on its own blocks) through
// element-wise steps (operands of its shape) and views within `levels`
// nodes: their blocks are then what a read of its positions decodes. A
// deeper tree (a chain that rolls between its steps) counts as a leaf of
// its own, so that no prediction follows a long chain.
bool reaches_leaves(const ArrayStorageAny& node, int levels, Known& known) {
  if (node.as_compact() != nullptr || !node.constant_item().empty()) return true;
  const bool view = storage::index_mapped(node) != nullptr;
  // Any other node (a nested reduction) decodes nothing in its reader's walk.
  if (!view && !node.elementwise()) return true;
  if (levels == 0) return false;
  const std::pair key{&node, levels};
  if (const auto found = known.find(key); found != known.end()) return found->second;
  const std::vector<const ArrayStorageAny*> operands = node.operands();
  const bool reaches = !operands.empty() && std::ranges::all_of(operands, [&](const auto* o) {
    return (view || std::ranges::equal(o->shape(), node.shape())) &&
           reaches_leaves(*o, levels - 1, known);
  });
  known.emplace(key, reaches);
  return reaches;
}

// The nests over `box.node`'s leaves (reaches_leaves), appended to `out`;
// false where a view cannot pass a nest down.
bool leaf_boxes(const MappedBox& box, std::vector<MappedBox>& out, std::size_t most) {
  return storage::walk_down<MappedBox>({box}, SIZE_MAX, [&](MappedBox& at, auto& pending) {
    const ArrayStorageAny& node = *at.node;
    if (!node.constant_item().empty()) return true;
    const storage::IndexMapped* view = storage::index_mapped(node);
    if (node.as_compact() != nullptr || (view == nullptr && !node.elementwise())) {
      out.push_back(std::move(at));
    } else if (view != nullptr) {
      if (!storage::map_down_once(*view, at, pending)) return false;
    } else {
      for (const ArrayStorageAny* operand : node.operands()) {
        MappedBox d = at;
        d.node = operand;
        pending.push_back(std::move(d));
      }
    }
    return pending.size() + out.size() <= most;
  });
}

// The nests over the nodes whose blocks a read of `region` of `node`
// decodes: through views (map_to_bottom), then through element-wise trees
// that reach compressed leaves within a few levels, each leaf decoding its
// own blocks. Single values decode nothing. Nothing past `most` nests.
std::optional<std::vector<MappedBox>> decoded_boxes(const ArrayStorageAny& node,
                                                    storage::Region region, std::size_t most,
                                                    Known& known) {
  const std::optional<std::vector<MappedBox>> views = storage::map_to_bottom(node, region, most);
  if (!views) return std::nullopt;
  std::vector<MappedBox> bottom, leaves;
  for (const MappedBox& box : *views) {
    if (!box.node->constant_item().empty()) continue;
    leaves.clear();
    if (box.node->as_compact() == nullptr && reaches_leaves(*box.node, kMostLeafLevels, known) &&
        leaf_boxes(box, leaves, most)) {
      bottom.insert(bottom.end(), leaves.begin(), leaves.end());
    } else {
      bottom.push_back(box);
    }
    if (bottom.size() > most) return std::nullopt;
  }
  return bottom;
}

// The input box a node that folds a box of its input for each part read (a
// reduction) folds for the positions of `box`, where no view on the way
// down repeated them: each part is then asked once, folded alone, and
// decodes the blocks under its box. A part a view repeats (a broadcast
// climatology) is kept by the job and decodes nothing in the walk.
std::optional<storage::ArrayStorage::Footprint> folded_box(const MappedBox& box) {
  if (box.remapped) return std::nullopt;
  const storage::RegionVec bounds = storage::bounds_of(box);
  return box.node->node()->footprint(bounds.span());
}

// decoded_boxes, with every folded box (folded_box) replaced by the nests
// over the blocks its fold decodes.
std::optional<std::vector<MappedBox>> decoded_or_folded_boxes(const ArrayStorageAny& node,
                                                              storage::Region region,
                                                              Known& known) {
  std::optional<std::vector<MappedBox>> boxes = decoded_boxes(node, region, kMostNests, known);
  if (!boxes || std::ranges::none_of(*boxes, [](const MappedBox& b) {
        return folded_box(b).has_value();
      })) {
    return boxes;
  }
  std::vector<MappedBox> out;
  for (const MappedBox& box : *boxes) {
    const std::optional<storage::ArrayStorage::Footprint> folds = folded_box(box);
    if (!folds) {
      out.push_back(box);
    } else {
      const std::optional<std::vector<MappedBox>> under =
          decoded_boxes(*folds->source, folds->region.span(), kMostNests, known);
      if (!under) return std::nullopt;
      out.insert(out.end(), under->begin(), under->end());
    }
    if (out.size() > kMostNests) return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<DecodePrediction> predicted_decodes(const ArrayStorageAny& node,
                                                  storage::Region region,
                                                  std::span<const std::uint64_t> chunk,
                                                  std::span<const std::uint64_t> order, bool plain,
                                                  std::span<const std::uint64_t> group,
                                                  std::uint64_t capacity) {
  const std::size_t n = region.size();
  // Ungrouped, every chunk is a group of its own.
  DimDyn axes, extent, cell, groups_end;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t k = order.empty() ? i : order[i];
    axes.push_back(k);
    cell.push_back(std::max<std::uint64_t>(chunk[k], 1));
    extent.push_back(group.empty() ? cell[i] : std::max(group[k], cell[i]));
    groups_end.push_back(ceil_div(region[k].end, extent[i]) - region[k].start / extent[i]);
  }
  const std::uint64_t chunks = storage::chunks_in(region, chunk, group);
  if (chunks == 0 || chunks > kMostPredictedChunks) return std::nullopt;
  // A view that only moves positions by whole axes is read as it is.
  if (!plain) {
    // Unless it moves a fold's result, whose parts each fold their input.
    const std::optional<std::vector<MappedBox>> all =
        storage::map_to_bottom(node, region, kMostNests);
    if (!all || std::ranges::none_of(*all, [](const MappedBox& b) {
          return b.remapped || folded_box(b).has_value();
        })) {
      return std::nullopt;
    }
  }
  std::uint64_t decodes = 0, before_bytes = 0;
  DecodePrediction out;
  // Each block's last chunk (one lookup a block a chunk: the walks asked about
  // have thousands of chunks), and for `once` the bytes of the blocks whose
  // last touch each chunk is (a Fenwick tree over the chunks, in walk order).
  std::unordered_map<std::uint64_t, std::uint64_t> last;
  std::vector<std::uint64_t> bytes_at(chunks + 1, 0);
  const auto add_at = [&](std::uint64_t c, std::uint64_t v, bool less) {
    for (std::uint64_t i = c + 1; i <= chunks; i += i & (~i + 1))
      bytes_at[i] = less ? bytes_at[i] - v : bytes_at[i] + v;
  };
  const auto bytes_before = [&](std::uint64_t c) {  // chunks [0, c)
    std::uint64_t sum = 0;
    for (std::uint64_t i = c; i > 0; i -= i & (~i + 1))
      sum += bytes_at[i];
    return sum;
  };
  constexpr std::uint64_t kNever = UINT64_MAX;
  struct Touch {
    std::uint64_t block, bytes, before;  // `before`: its last chunk until this one
  };
  std::vector<Touch> touched;
  Known known;
  DimDyn origin, first, end;
  origin.resize(n, 0);
  first.resize(n, 0);
  end.resize(n, 0);
  storage::RegionVec sub, box;
  sub.resize(n);
  box.resize(n);
  NdIter groups(origin.span(), groups_end.span());
  std::optional<NdIter> it;
  for (std::uint64_t at = 0;; ++at) {
    // The next chunk of this group, else the first of the next group.
    bool more = it && it->next();
    while (!more && groups.next()) {
      for (std::size_t i = 0; i < n; ++i) {
        const storage::IndexRange r = region[axes[i]];
        const std::uint64_t lo = (r.start / extent[i] + groups.index()[i]) * extent[i];
        box[i] = {std::max(lo, r.start), std::min(lo + extent[i], r.end)};
        first[i] = (box[i].start - lo) / cell[i];
        end[i] = ceil_div(box[i].end - lo, cell[i]);
      }
      it.emplace(first.span(), end.span());
      more = it->next();
    }
    if (!more) break;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t lo = box[i].start / extent[i] * extent[i] + it->index()[i] * cell[i];
      sub[axes[i]] = {std::max(lo, box[i].start), std::min(lo + cell[i], box[i].end)};
    }
    // A node that folds a box of its input for each part read (a
    // reduction) decodes the blocks under that box, not its own.
    const std::optional<std::vector<MappedBox>> bottom =
        decoded_or_folded_boxes(node, sub.span(), known);
    if (!bottom) return std::nullopt;
    touched.clear();
    std::uint64_t bytes = 0;
    for (const MappedBox& box : *bottom) {
      const std::uint64_t block_bytes = saturating_mul(
          box.node->dtype().itemsize(), try_product(box.node->block_shape()).value_or(UINT64_MAX));
      const bool counted = for_each_block(box, kMostBlocksPerChunk, [&](std::uint64_t block) {
        const auto found = last.try_emplace(block, kNever).first;
        const std::uint64_t before = found->second;
        if (before == at) return;  // this chunk's already
        bytes = saturating_add(bytes, block_bytes);
        // Decoded again unless the chunk before touched it too, or, in a
        // cache of `capacity`, unless what was touched since fits beside it.
        const bool kept =
            before != kNever &&
            (capacity == 0 ? before + 1 == at
                           : saturating_add(bytes_before(at) - bytes_before(before), bytes) <=
                                 capacity);
        if (!kept) ++decodes;
        found->second = at;
        touched.push_back({block, block_bytes, before});
      });
      if (!counted) return std::nullopt;
    }
    out.two_chunks = std::max(out.two_chunks, saturating_add(bytes, before_bytes));
    before_bytes = bytes;
    // A block touched again is found where the cache holds every block
    // touched since (an upper bound: the whole of this chunk counted).
    out.once = std::max(out.once, bytes);
    for (const Touch& t : touched) {
      if (t.before != kNever) {
        const std::uint64_t since = bytes_before(at) - bytes_before(t.before);
        out.once = std::max(out.once, saturating_add(since, bytes));
        add_at(t.before, t.bytes, true);
      }
      add_at(at, t.bytes, false);
    }
  }
  if (last.empty()) return std::nullopt;
  out.per_block = static_cast<double>(decodes) / static_cast<double>(last.size());
  return out;
}

std::optional<DecodePrediction> decodes_at_most(const ArrayStorageAny& node,
                                                storage::Region region,
                                                std::span<const std::uint64_t> chunk) {
  const std::uint64_t chunks = storage::chunks_in(region, chunk);
  const std::optional<std::uint64_t> bytes = decoded_bytes_under(node, region);
  if (chunks <= 1 || !bytes) return std::nullopt;
  return DecodePrediction{
      .per_block = static_cast<double>(chunks), .two_chunks = *bytes, .once = *bytes};
}

bool repeats_folds_only(const ArrayStorageAny& node, storage::Region region) {
  const std::optional<std::vector<MappedBox>> boxes =
      storage::map_to_bottom(node, region, kMostNests);
  return boxes && !boxes->empty() && std::ranges::all_of(*boxes, [](const MappedBox& box) {
           const bool repeats = std::ranges::any_of(
               box.loops, [](const storage::MappedLoop& l) { return l.extent > 1 && l.step == 0; });
           const storage::RegionVec bounds = storage::bounds_of(box);
           return repeats && box.node->node()->footprint(bounds.span()).has_value();
         });
}

std::vector<const storage::ArrayStorage*> folds_moved(const ArrayStorageAny& node,
                                                      storage::Region region) {
  std::vector<const storage::ArrayStorage*> folds;
  const std::optional<std::vector<MappedBox>> moved =
      storage::map_to_bottom(node, region, kMostNests);
  if (!moved) return folds;
  for (const MappedBox& box : *moved) {
    if (folded_box(box) && std::ranges::find(folds, box.node->node().get()) == folds.end())
      folds.push_back(box.node->node().get());
  }
  return folds;
}

bool decodes_blocks(const ArrayStorageAny& node) {
  // Views that only move a fold's result read it in parts, each folded alone.
  const storage::RegionVec all = storage::full_region(node.shape());
  if (!folds_moved(node, all.span()).empty()) return true;
  using Level = std::pair<const ArrayStorageAny*, int>;
  std::unordered_set<const storage::ArrayStorage*> seen;
  // The walk ends at the first node that decodes.
  return !storage::walk_down<Level>(
      {{&node, kMostLeafLevels}}, SIZE_MAX, [&](const Level& level, std::vector<Level>& pending) {
        const auto [at, levels] = level;
        if (at->as_compact() != nullptr || levels == 0) return false;
        if (!at->constant_item().empty() || !seen.insert(at->node().get()).second) return true;
        const std::vector<const ArrayStorageAny*> operands = at->operands();
        // A reduction below the node, whose result the job keeps whole, decodes
        // nothing in its reader's walk (the node read itself folds its input);
        // any other node that passes no positions down (an array in memory) is
        // read as a leaf of its own.
        if (operands.empty()) {
          if (at == &node) return false;
          const storage::RegionVec whole = storage::full_region(at->shape());
          if (!at->node()->footprint(whole.span())) return false;
        }
        for (const ArrayStorageAny* o : operands)
          pending.emplace_back(o, levels - 1);
        return true;
      });
}

namespace {

// The blocks of extent `b` along axis `k` that the nest's positions touch, at
// most: the loops along the axis with the longest steps walked one by one,
// the rest as one span of positions, at the split that counts fewest. A
// sparse loop (a month's scenes, years apart) touches only the blocks under
// its iterations, not every block between them.
std::uint64_t blocks_along(const MappedBox& box, std::size_t k, std::uint64_t b) {
  std::vector<storage::MappedLoop> loops;
  for (const storage::MappedLoop& loop : box.loops)
    if (loop.axis == static_cast<int>(k) && loop.extent > 1 && loop.step != 0)
      loops.push_back(loop);
  std::ranges::sort(loops, std::greater{},
                    [](const storage::MappedLoop& l) { return std::abs(l.step); });
  std::uint64_t fewest = UINT64_MAX, outer = 1;
  for (std::size_t j = 0; j <= loops.size(); ++j) {
    // Positions under one iteration of loops [0, j): [low, low + span).
    std::int64_t low = box.start[k];
    std::uint64_t span = 1;
    bool aligned = true;
    for (std::size_t l = 0; l < loops.size(); ++l) {
      const auto step = static_cast<std::uint64_t>(std::abs(loops[l].step));
      const std::uint64_t reach = step * (loops[l].extent - 1);
      if (l < j) {
        aligned = aligned && step % b == 0;
      } else {
        span += reach;
        if (loops[l].step < 0) low -= static_cast<std::int64_t>(reach);
      }
    }
    // Iterations whose steps keep block edges where they are touch as many
    // blocks as the first; others at most one more.
    const std::uint64_t first = static_cast<std::uint64_t>(low) % b;
    const std::uint64_t each = aligned ? (first + span - 1) / b + 1 : (span + b - 2) / b + 1;
    fewest = std::min(fewest, saturating_mul(outer, each));
    if (j < loops.size()) outer = saturating_mul(outer, loops[j].extent);
  }
  return fewest;
}

}  // namespace

std::optional<std::uint64_t> decoded_bytes_under(const ArrayStorageAny& node,
                                                 storage::Region region) {
  if (storage::region_nitems(region) == 0) return std::nullopt;
  Known known;
  const std::optional<std::vector<MappedBox>> boxes =
      decoded_boxes(node, region, kMostNests, known);
  if (!boxes || boxes->empty()) return std::nullopt;
  // Each nest's blocks, counted once per nest: nests that share blocks count
  // them again, an upper bound that costs no set of blocks.
  std::uint64_t bytes = 0;
  for (const MappedBox& box : *boxes) {
    const ArrayStorageAny& leaf = *box.node;
    std::uint64_t box_bytes = leaf.dtype().itemsize();
    for (std::size_t k = 0; k < leaf.ndim(); ++k) {
      const std::uint64_t b = std::max<std::uint64_t>(leaf.block_shape()[k], 1);
      const std::uint64_t along = saturating_mul(blocks_along(box, k, b), b);
      box_bytes = saturating_mul(box_bytes, along);
    }
    bytes = saturating_add(bytes, box_bytes);
  }
  return bytes;
}

bool views_cancel(const ArrayStorageAny& node, const ArrayStorageAny& composed) {
  return storage::index_mapped(node) != nullptr && composed.node() != node.node() &&
         storage::index_mapped(composed) == nullptr &&
         std::ranges::equal(composed.shape(), node.shape());
}

Composer::Met& Composer::met(const ArrayStorageAny& node) {
  return met_.try_emplace(node.node().get(), Met{node.node()}).first->second;
}

void Composer::done(const ArrayStorageAny& node, const ArrayStorageAny* composed,
                    ArrayStorageAny* lift) {
  Met& m = met(node);
  if (m.done) return;
  m.done = true;
  m.composed = composed;
  m.lift = lift;
}

const Composer::Shape& Composer::shape_of(const ArrayStorageAny& node) {
  Met& m = met(node);
  if (m.shape) return *m.shape;
  Shape s;
  const std::optional<std::uint64_t> items = try_product(node.shape());
  const std::vector<const ArrayStorageAny*> operands = node.operands();
  if (!node.constant_item().empty()) {
    s.single_value = true;
  } else if (!operands.empty() && storage::index_mapped(node) == nullptr) {
    // An element-wise node over single values (a cast number) is one, over
    // broadcasts and single values a broadcast.
    s.single_value = true;
    s.repeats = true;
    with_stack_room([&] {
      for (const ArrayStorageAny* op : operands) {
        const Shape& o = shape_of(*op);
        s.single_value = s.single_value && o.single_value;
        s.repeats = s.repeats && (o.single_value || o.repeats);
        s.index_map = s.index_map && o.index_map;
      }
    });
    s.repeats = s.repeats && !s.single_value;
  } else if (storage::index_mapped(node) != nullptr && view_depth(node) > kMostMappedViews) {
    s.index_map = false;
  } else if (storage::index_mapped(node) != nullptr && items && *items > 0) {
    // Shifts are worth moving only right over a leaf, whose blocks the
    // reader then walks on their own grid.
    if (const std::optional<storage::IndexMap> map = storage::moved_indices(node);
        map && map->source->operands().empty()) {
      std::vector<std::uint8_t> axes(map->source_axis.begin(), map->source_axis.end());
      std::erase(axes, storage::IndexMap::kNewAxis);
      s.shifts = std::is_sorted(axes.begin(), axes.end());
    }
    const storage::RegionVec whole = storage::full_region(node.shape());
    const std::optional<std::vector<MappedBox>> bottom =
        storage::map_to_bottom(node, whole.span(), kMostNests);
    if (!bottom) {
      s.remaps = true;
      s.index_map = false;
    } else {
      bool still = bottom->size() == 1;
      for (const MappedBox& box : *bottom) {
        s.index_map = s.index_map && storage::index_mapped(*box.node) == nullptr;
        s.remaps = s.remaps || box.remapped;
        for (const storage::MappedLoop& loop : box.loops) {
          const bool moves = loop.extent > 1 && loop.axis >= 0;
          s.repeats = s.repeats || (loop.extent > 1 && loop.axis < 0);
          still = still && !moves;
        }
      }
      s.single_value = still && s.index_map;
    }
  }
  m.shape = s;
  return *m.shape;
}

std::size_t Composer::view_depth(const ArrayStorageAny& node) {
  if (storage::index_mapped(node) == nullptr) return 0;
  Met& m = met(node);
  if (m.depth != 0) return m.depth;
  std::size_t below = 0;
  with_stack_room([&] {
    for (const ArrayStorageAny* op : node.operands())
      below = std::max(below, view_depth(*op));
  });
  m.depth = static_cast<std::uint8_t>(std::min(below, kMostMappedViews) + 1);
  return m.depth;
}

std::optional<ArrayStorageAny> Composer::single_value_at(const ArrayStorageAny& operand,
                                                         std::span<const std::uint64_t> shape) {
  if (const auto item = operand.constant_item(); !item.empty()) {
    const std::optional<DtypeScalarKind> kind = operand.dtype().plain_kind();
    if (!kind) return std::nullopt;
    return storage::make_any<storage::Scalar>(*kind, item, shape);
  }
  const std::vector<const ArrayStorageAny*> operands = operand.operands();
  if (!operands.empty() && storage::index_mapped(operand) == nullptr) {
    std::vector<ArrayStorageAny> values;
    for (const ArrayStorageAny* op : operands) {
      std::optional<ArrayStorageAny> value = single_value_at(*op, shape);
      if (!value) return std::nullopt;
      values.push_back(std::move(*value));
    }
    std::shared_ptr<const storage::ArrayStorage> rebuilt = operand.with_operands(values);
    if (rebuilt == nullptr) return std::nullopt;
    return ArrayStorageAny(std::move(rebuilt));
  }
  // The operand's first item, broadcast: the same item wherever it is read.
  ops::shape_ops::SliceSpec first;
  first.resize(operand.ndim(), ops::shape_ops::DimSlice{0, 1, 1});
  DimDyn ones;
  ones.resize(shape.size(), 1);
  const ArrayStorageAny one = storage::make_any<ops::shape_ops::Reshape>(
      storage::make_any<ops::shape_ops::Slice>(operand, first.span()), ones.span());
  return storage::make_any<ops::shape_ops::Broadcast>(one, shape);
}

std::optional<ArrayStorageAny> Composer::single_value_for(const ArrayStorageAny& operand,
                                                         std::span<const std::uint64_t> shape,
                                                         bool in_parts) {
  if (!in_parts) return single_value_at(operand, shape);
  auto key = std::pair{operand.node().get(), std::vector<std::uint64_t>(shape.begin(), shape.end())};
  if (const auto found = single_values_.find(key); found != single_values_.end())
    return found->second.second;
  std::optional<ArrayStorageAny> value = single_value_at(operand, shape);
  if (value) single_values_.emplace(std::move(key), std::pair{operand.node(), *value});
  return value;
}

std::optional<ArrayStorageAny> Composer::lifted_over(const ArrayStorageAny& node,
                                                    std::span<const ArrayStorageAny> operands,
                                                    std::size_t moved, bool in_parts) {
  if (!in_parts) {
    std::shared_ptr<const storage::ArrayStorage> rebuilt = node.with_operands(operands);
    if (rebuilt == nullptr) return std::nullopt;
    return lifted(ArrayStorageAny(std::move(rebuilt)), moved);
  }
  const auto origin = origins_.find(node.node().get());
  const Kept original = origin != origins_.end() ? origin->second.second : node.node();
  std::vector<const storage::ArrayStorage*> key{original.get()};
  for (const ArrayStorageAny& op : operands)
    key.push_back(op.node().get());
  if (const auto found = lifts_.find(key); found != lifts_.end()) return found->second.lifted;
  std::shared_ptr<const storage::ArrayStorage> rebuilt = node.with_operands(operands);
  if (rebuilt == nullptr) return std::nullopt;
  origins_.emplace(rebuilt.get(), std::pair{rebuilt, original});
  ArrayStorageAny out = lifted(ArrayStorageAny(std::move(rebuilt)), moved, true);
  lifts_.emplace(std::move(key),
                 Lift{original, std::vector<ArrayStorageAny>(operands.begin(), operands.end()), out});
  return out;
}

ArrayStorageAny Composer::lifted(const ArrayStorageAny& node, std::size_t moved, bool in_parts) {
  // Optional only because a step run on fresh stack returns through a
  // default-constructed result.
  return *with_stack_room([&]() -> std::optional<ArrayStorageAny> {
    const std::vector<const ArrayStorageAny*> operands = node.operands();
    const std::optional<std::uint64_t> items = try_product(node.shape());
    // The bound also ends the rewrite where moving one view up pulls another
    // back under the node, and moving that one up pulls the first back again.
    if (operands.empty() || storage::index_mapped(node) != nullptr || !items || *items == 0 ||
        moved >= kMostMappedViews) {
      return node;
    }
    // The view to move: the first operand's that neither repeats positions
    // nor shows one value, else the first one's that shows more than one.
    const ArrayStorageAny* view = nullptr;
    for (int pass = 0; pass < 2 && view == nullptr; ++pass) {
      for (const ArrayStorageAny* op : operands) {
        if (storage::index_mapped(*op) == nullptr) continue;
        const Shape& s = shape_of(*op);
        if (!s.single_value && (pass == 1 || !s.repeats)) {
          view = op;
          break;
        }
      }
    }
    // A transpose stays below: the reads of transposed operands have plans
    // of their own (memory_stage, relayout_scope).
    if (view == nullptr || !(shape_of(*view).remaps || shape_of(*view).shifts)) return node;
    const std::vector<const ArrayStorageAny*> sources = view->operands();
    in_parts = in_parts || sources.size() > 1;
    std::vector<std::vector<ArrayStorageAny>> lists(sources.size());
    try {
      for (const ArrayStorageAny* op : operands) {
        if (same_map(*view, *op)) {
          const std::vector<const ArrayStorageAny*> own = op->operands();
          for (std::size_t j = 0; j < sources.size(); ++j)
            lists[j].push_back(*own[j]);
          continue;
        }
        const Shape& s = shape_of(*op);
        if (s.single_value) {
          for (std::size_t j = 0; j < sources.size(); ++j) {
            std::optional<ArrayStorageAny> value =
                single_value_for(*op, sources[j]->shape(), in_parts);
            if (!value) return node;
            lists[j].push_back(std::move(*value));
          }
          continue;
        }
        // A broadcast is pulled back through a view that shows each position
        // of its sources once, where that is still an index map.
        if (!s.repeats) return node;
        std::optional<std::vector<ArrayStorageAny>> back = view->pulled_back(*op);
        if (!back || back->size() != sources.size()) return node;
        for (std::size_t j = 0; j < sources.size(); ++j) {
          const ArrayStorageAny& pulled = (*back)[j];
          if (!std::ranges::equal(pulled.shape(), sources[j]->shape()) ||
              !shape_of(pulled).index_map) {
            return node;
          }
          lists[j].push_back(pulled);
        }
      }
      std::vector<ArrayStorageAny> inner;
      for (std::size_t j = 0; j < sources.size(); ++j) {
        std::optional<ArrayStorageAny> one = lifted_over(node, lists[j], moved + 1, in_parts);
        if (!one) return node;
        inner.push_back(std::move(*one));
      }
      std::shared_ptr<const storage::ArrayStorage> top = view->with_operands(inner);
      if (top == nullptr) return node;
      return collapsed(ArrayStorageAny(std::move(top)));
    } catch (const Error&) {
      // An operation that refuses the rebuilt operands stays as it is.
      return node;
    }
  });
}

const ArrayStorageAny* Composer::known(const ArrayStorageAny& node) const {
  if (const auto found = met_.find(node.node().get()); found != met_.end() && found->second.done)
    return found->second.composed != nullptr ? found->second.composed : &node;
  return node.operands().empty() ? &node : nullptr;
}

const ArrayStorageAny& Composer::composed(const ArrayStorageAny& node) {
  if (const ArrayStorageAny* found = known(node)) return *found;
  // The operands first, all the way down, on a stack of the walk's own (a
  // frame per node of a deep chain held its length in stack); each operand
  // settles before the next is opened, and a node once they all have.
  struct Pending {
    const ArrayStorageAny* node;
    bool opened;
  };
  std::vector<Pending> pending{{&node, false}};
  while (!pending.empty()) {
    const ArrayStorageAny& at = *pending.back().node;
    if (known(at) != nullptr) {
      pending.pop_back();
      continue;
    }
    if (const ArrayStorageAny* source = unchanged_source(at)) {
      // The source's composition: the source itself (inside the node kept)
      // or one the composer holds.
      if (const ArrayStorageAny* below = known(*source)) {
        done(at, below);
        pending.pop_back();
      } else {
        pending.push_back({source, false});
      }
      continue;
    }
    if (!pending.back().opened) {
      pending.back().opened = true;
      const std::vector<const ArrayStorageAny*> operands = at.operands();
      for (auto op = operands.rbegin(); op != operands.rend(); ++op)
        if (known(**op) == nullptr) pending.push_back({*op, false});
      continue;
    }
    settled(at);
    pending.pop_back();
  }
  return *known(node);
}

void Composer::settled(const ArrayStorageAny& node) {
  const std::vector<const ArrayStorageAny*> operands = node.operands();
  std::vector<ArrayStorageAny> below;
  for (const ArrayStorageAny* op : operands)
    below.push_back(composed(*op));  // composed already
  const auto rebuilt_over = [&] {
    bool changed = false;
    for (std::size_t j = 0; j < operands.size(); ++j)
      changed = changed || !same_node(below[j], *operands[j]);
    if (changed) {
      try {
        if (std::shared_ptr<const storage::ArrayStorage> r = node.with_operands(below))
          return ArrayStorageAny(std::move(r));
      } catch (const Error&) {
      }
    }
    return node;
  };
  ArrayStorageAny rebuilt = rebuilt_over();
  const bool views = storage::index_mapped(rebuilt) != nullptr;
  ArrayStorageAny result = views ? collapsed(std::move(rebuilt)) : lifted(rebuilt);
  // A lift that may be undone: of a view that repeats no position. Below a
  // node that takes it no further, one that repeats (a tile) still lets
  // the reader plan its sources' reads once.
  const bool lifted_here = !views && !same_node(result, rebuilt) && same_node(rebuilt, node) &&
                           std::ranges::any_of(operands, [&](const ArrayStorageAny* op) {
                             return storage::index_mapped(*op) != nullptr &&
                                    !shape_of(*op).repeats;
                           });
  if (!views && same_node(result, rebuilt)) {
    // A view lifted over an operand, to stop under this node, gains nothing
    // here: the operand is read as it stands, and the nodes the lift made
    // go (a chain that flips or rolls at every level made them per level).
    bool undone = false;
    for (const ArrayStorageAny* op : operands)
      undone = unlift(*op) || undone;
    if (undone) {
      for (std::size_t j = 0; j < operands.size(); ++j)
        below[j] = composed(*operands[j]);
      result = rebuilt_over();
    }
  }
  if (same_node(result, node)) {
    done(node, nullptr);
    return;
  }
  ArrayStorageAny* made = &made_.emplace_back(std::move(result));
  done(node, made, lifted_here ? made : nullptr);
  // A composition is its own: a read that composes a node it was handed
  // (a level of a chain read from the bottom) meets the same node, and the
  // copies kept of it.
  done(*made, nullptr);
}

bool Composer::unlift(const ArrayStorageAny& operand) {
  const auto found = met_.find(operand.node().get());
  if (found == met_.end() || found->second.lift == nullptr) return false;
  ArrayStorageAny* slot = found->second.lift;
  found->second.lift = nullptr;
  met_.erase(slot->node().get());
  // Whatever composed to the lift composes to the operand itself.
  *slot = operand;
  return true;
}

}  // namespace nuv::read
