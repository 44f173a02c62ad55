// Building, cutting and reading off the loop nests of an index map.
#include "nuv/storage/index_map.hpp"

#include <algorithm>

#include "nuv/storage/any.hpp"
#include "nuv/util/checked.hpp"

namespace nuv::storage {

const IndexMapped* index_mapped(const ArrayStorageAny& node) {
  return node.node()->as_index_mapped();
}

// With no extent of 0, the limit on the product also limits each extent, so the casts to signed
// positions elsewhere keep their values.
bool mappable(const ArrayStorageAny& node) {
  const std::optional<std::uint64_t> items = try_product(node.shape());
  // A node without items holds no position a nest could stand for (a view
  // would take its positions modulo a length of 0).
  return items && *items != 0 && *items <= kMostMappedExtent;
}

// The copy keeps the top axes and steps, so a view only has to rewrite the node side of the nest.
// The returned pointer aims into `out` and may dangle after the next append.
MappedBox* pass_on(const MappedBox& box, const ArrayStorageAny& source,
                   std::vector<MappedBox>& out) {
  if (!mappable(source)) return nullptr;
  MappedBox& down = out.emplace_back(box);
  down.node = &source;
  return &down;
}

std::optional<MappedBox> box_of(const ArrayStorageAny& node, std::span<const IndexRange> region) {
  if (!mappable(node)) return std::nullopt;
  MappedBox box;
  box.node = &node;
  for (std::size_t a = 0; a < region.size(); ++a) {
    box.top_start.push_back(region[a].start);
    box.start.push_back(static_cast<std::int64_t>(region[a].start));
    // A range of one position is held by the starts alone. Region [2..5, 7..8] gives starts 2 and
    // 7 and a single loop of extent 3 on axis 0; an empty range keeps a loop of extent 0.
    if (region[a].len() != 1) {
      box.loops.push_back(
          {region[a].len(), 1, 1, static_cast<std::uint8_t>(a), static_cast<std::int8_t>(a)});
    }
  }
  return box;
}

RegionVec bounds_of(const MappedBox& box) {
  RegionVec bounds;
  for (std::size_t k = 0; k < box.start.size(); ++k) {
    // Backward loops can only lower the low end and forward loops only raise the high end. From
    // start 10, a loop of 3 by +4 and one of 2 by -1 reach 9 to 18, giving 9..19.
    std::int64_t low = box.start[k], high = box.start[k];
    for (const MappedLoop& loop : box.loops) {
      // Skipping short loops also keeps extent - 1 from wrapping when the extent is 0.
      if (loop.axis != static_cast<int>(k) || loop.extent <= 1) continue;
      const std::int64_t span = loop.step * static_cast<std::int64_t>(loop.extent - 1);
      low += std::min<std::int64_t>(span, 0);
      high += std::max<std::int64_t>(span, 0);
    }
    bounds.push_back({static_cast<std::uint64_t>(low), static_cast<std::uint64_t>(high) + 1});
  }
  return bounds;
}

bool map_down_once(const IndexMapped& view, const MappedBox& box, std::vector<MappedBox>& out) {
  // `out` may already hold nests of other views, as it does in map_to_bottom, so only those
  // appended by this call are touched.
  const std::size_t before = out.size();
  if (!view.map_down(box, out)) return false;
  for (std::size_t i = before; i < out.size(); ++i)
    for (MappedLoop& loop : out[i].loops)
      if (loop.extent <= 1) stay_in_place(loop);
  return true;
}

std::optional<std::vector<MappedBox>> map_to_bottom(const ArrayStorageAny& node,
                                                    std::span<const IndexRange> region,
                                                    std::size_t most) {
  std::optional<MappedBox> top = box_of(node, region);
  if (!top) return std::nullopt;
  std::vector<MappedBox> pending{std::move(*top)}, bottom;
  while (!pending.empty()) {
    // The box is moved out before the pop because map_down_once appends to `pending`, which may
    // reallocate while the box is still being read.
    MappedBox box = std::move(pending.back());
    pending.pop_back();
    const IndexMapped* view = index_mapped(*box.node);
    if (view == nullptr || !map_down_once(*view, box, pending)) bottom.push_back(std::move(box));
    // Waiting nests count towards the limit as well, since each of them ends in at least its own
    // share of work; the test follows each step, so one view may briefly overshoot.
    if (pending.size() + bottom.size() > most) return std::nullopt;
  }
  return bottom;
}

// Both starts advance together, so each position still stands for the same view position. Cutting
// a loop of step -1 from start 9 to 3 iterations from the fourth index on gives start 5 and
// positions 5, 4, 3.
MappedBox cut_loop(const MappedBox& box, std::size_t l, std::uint64_t first, std::uint64_t count) {
  MappedBox sub = box;
  MappedLoop& loop = sub.loops[l];
  sub.top_start[loop.top_axis] += first * loop.top_step;
  if (loop.axis >= 0) sub.start[loop.axis] += static_cast<std::int64_t>(first) * loop.step;
  loop.extent = count;
  // The loop is kept even with one iteration, so loop indices taken from the original box stay
  // valid in the cut one; for_each_iteration relies on this. The starts must have moved already,
  // as this clears the axis.
  if (count <= 1) stay_in_place(loop);
  return sub;
}

// Loops on later axes are renumbered to match the shortened start: dropping axis 1 turns loops on
// axes 0, 1, 2 into loops on 0, none, 1. The top axes and steps are left alone, as the view
// positions do not change.
void drop_axis(MappedBox& box, std::size_t axis) {
  SignedDim start;
  for (std::size_t k = 0; k < box.start.size(); ++k)
    if (k != axis) start.push_back(box.start[k]);
  box.start = start;
  for (MappedLoop& loop : box.loops) {
    if (loop.axis == static_cast<int>(axis)) {
      stay_in_place(loop);
    } else if (loop.axis > static_cast<int>(axis)) {
      --loop.axis;
    }
  }
}

LoopIndices moving_loops(const MappedBox& box, std::size_t axis) {
  LoopIndices moving;
  for (std::size_t l = 0; l < box.loops.size(); ++l) {
    const MappedLoop& loop = box.loops[l];
    // A loop with step 0 repeats one position and so does not move.
    if (loop.axis == static_cast<int>(axis) && loop.extent > 1 && loop.step != 0)
      moving.push_back(l);
  }
  return moving;
}

std::uint64_t iterations(const MappedBox& box, std::span<const std::size_t> loops) {
  std::uint64_t count = 1;
  // Saturating keeps a huge product above kMostRunSplits, where a wrapped one could pass the
  // limit. No loops give 1, the box itself.
  for (const std::size_t l : loops)
    count = checked_mul(count, box.loops[l].extent).value_or(UINT64_MAX);
  return count;
}

std::optional<IndexMap> moved_indices(const ArrayStorageAny& node) {
  const IndexMapped* view = index_mapped(node);
  if (view == nullptr) return std::nullopt;
  // A move is the same at every position, so two positions along each axis
  // show where the axis goes and in which direction; a nest over the whole
  // view would have a stack of many arrays pass down a nest per array, and
  // this is asked on every planned read. Axes of one position get a loop too,
  // so that the view names the source axis they show.
  const auto shape = node.shape();
  MappedBox probe;
  probe.node = &node;
  for (std::size_t a = 0; a < shape.size(); ++a) {
    if (shape[a] == 0) return std::nullopt;
    probe.top_start.push_back(0);
    probe.start.push_back(0);
    probe.loops.push_back({std::min<std::uint64_t>(shape[a], 2), 1, 1, static_cast<std::uint8_t>(a),
                           static_cast<std::int8_t>(a)});
  }
  // Planning asks this of every view on every read it passes down; the nests
  // go into one buffer per thread rather than an allocation per question.
  thread_local std::vector<MappedBox> down;
  down.clear();
  // map_down is called directly because map_down_once would put loops of one iteration in place
  // and lose the source axis they name. More than one nest, as a join may give, is no plain move.
  if (!view->map_down(probe, down) || down.size() != 1 || down.front().remapped) {
    return std::nullopt;
  }
  const MappedBox& nest = down.front();
  const auto source_shape = nest.node->shape();
  // One loop per view axis is needed for loops[a] below to speak for axis a; the top_axis test
  // confirms the order.
  if (nest.loops.size() != shape.size() || nest.start.size() != source_shape.size()) {
    return std::nullopt;
  }
  IndexMap map{nest.node, {}, {}};
  for (std::size_t k = 0; k < source_shape.size(); ++k) {
    if (nest.start[k] < 0 || static_cast<std::uint64_t>(nest.start[k]) >= source_shape[k]) {
      return std::nullopt;
    }
    map.origin.push_back(static_cast<std::uint64_t>(nest.start[k]));
  }
  ArrayVec<bool, NDIM_MAX> shown;
  shown.resize(source_shape.size(), false);
  for (std::size_t a = 0; a < shape.size(); ++a) {
    const MappedLoop& loop = nest.loops[a];
    if (loop.top_axis != a || loop.top_step != 1) return std::nullopt;
    if (loop.axis < 0) {
      // Two positions that stay in place are a repeat, which an IndexMap cannot express; one
      // position is an added axis.
      if (loop.extent > 1) return std::nullopt;
      map.source_axis.push_back(IndexMap::kNewAxis);
      continue;
    }
    const auto k = static_cast<std::size_t>(loop.axis);
    // This turns away reversed or strided axes, and two view axes moving along the same source
    // axis, as on a diagonal. The range test must precede shown[k].
    if (loop.step != 1 || k >= source_shape.size() || shown[k]) return std::nullopt;
    shown[k] = true;
    map.source_axis.push_back(static_cast<std::uint8_t>(k));
  }
  return map;
}

void IndexMap::source_request(Region region, std::span<const std::uint64_t> strides,
                              RegionVec& source_region, DimDyn& source_strides) const {
  const std::size_t n = origin.size();
  source_region.clear();
  source_strides.clear();
  for (std::size_t k = 0; k < n; ++k)
    source_region.push_back({origin[k], origin[k] + 1});
  source_strides.resize(n, 0);
  for (std::size_t i = 0; i < source_axis.size(); ++i) {
    const std::uint8_t k = source_axis[i];
    if (k == kNewAxis) continue;
    // With source_axis {2, new, 0}, origin {4, 7, 10} and strides {40, 40, 8}, region [1..3, 0..1,
    // 0..5] becomes [4..9, 7..8, 11..13] with source strides {8, 0, 40}.
    source_region[k] = {region[i].start + origin[k], region[i].end + origin[k]};
    source_strides[k] = strides[i];
  }
}

}  // namespace nuv::storage
