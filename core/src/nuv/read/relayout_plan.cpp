// Held bytes of a chunk walk, and the choice between direct, grouped and
// staged walks.
#include "nuv/read/relayout_plan.hpp"

#include <algorithm>
#include <vector>

#include "nuv/error.hpp"
#include "nuv/util/checked.hpp"

namespace nuv::read {

std::uint64_t cell_bytes(const ChunkedRead& read) {
  std::uint64_t bytes = read.itemsize;
  for (std::size_t k = 0; k < read.shape.size(); ++k)
    bytes = saturating_mul(bytes, std::clamp<std::uint64_t>(read.cell[k], 1, read.shape[k]));
  return bytes;
}

namespace {

void check_geometry(const ChunkedRead& read) {
  const std::size_t n = read.shape.size();
  if (read.cell.size() != n || read.chunk.size() != n ||
      (!read.order.empty() && read.order.size() != n)) {
    contract_violation("ChunkedRead: axes differ in number");
  }
  for (std::size_t k = 0; k < n; ++k) {
    if (read.cell[k] == 0 || read.chunk[k] == 0) contract_violation("ChunkedRead: empty cell");
  }
}

bool meets_two_chunks(const ChunkedRead& read, std::size_t k) {
  return read.chunk[k] < read.shape[k] && read.chunk[k] % read.cell[k] != 0;
}

// The cells a walk over its axes from the i-th outermost on keeps at once,
// the outer axes standing at one chunk.
std::uint64_t live_cells(const ChunkedRead& read, std::size_t i) {
  const std::size_t n = read.shape.size();
  if (i == n) return 1;
  const auto axis = [&](std::size_t j) {
    return read.order.empty() ? j : static_cast<std::size_t>(read.order[j]);
  };
  const std::size_t k = axis(i);
  const std::uint64_t grid = ceil_div(read.shape[k], read.cell[k]);
  const std::uint64_t c = std::min(read.chunk[k], read.shape[k]), b = read.cell[k];
  const std::uint64_t inner = live_cells(read, i + 1);
  // Chunks hold whole cells along this axis: what one chunk's sweep keeps.
  if (!meets_two_chunks(read, k)) return saturating_mul(std::min(grid, ceil_div(c, b)), inner);
  // A cell also meets the next chunk along this axis, after a sweep of every
  // inner axis: kept is the more of one chunk's sweep and the slab the next
  // chunk comes back to (one cell along this axis, every inner cell). A
  // chunk shorter than a cell leaves the cells it leaves behind for good, so
  // a cell is decoded at most twice (again only after a chunk that
  // straddles two).
  std::uint64_t slab = 1;
  for (std::size_t j = i + 1; j < n; ++j) {
    const std::size_t m = axis(j);
    slab = saturating_mul(slab, ceil_div(read.shape[m], read.cell[m]));
  }
  const std::uint64_t per_chunk = std::min(grid, c <= b ? 1 : ceil_div(c, b) + 1);
  return std::max(saturating_mul(per_chunk, inner), slab);
}

}  // namespace

std::uint64_t held_bytes(const ChunkedRead& read) {
  check_geometry(read);
  // No cell outlives its chunk: one read decodes each of its cells once.
  bool shared = false;
  for (std::size_t k = 0; k < read.shape.size(); ++k) {
    if (read.shape[k] == 0) return 0;
    shared = shared || meets_two_chunks(read, k);
  }
  if (!shared) return 0;
  return saturating_mul(live_cells(read, 0), cell_bytes(read));
}

namespace {

std::uint64_t box_bytes(std::span<const std::uint64_t> box, std::span<const std::uint64_t> shape,
                        std::uint64_t itemsize) {
  std::uint64_t bytes = itemsize;
  for (std::size_t k = 0; k < box.size(); ++k)
    bytes = saturating_mul(bytes, std::min(box[k], shape[k]));
  return bytes;
}

// The extents a stage block may take along one axis, ascending, and where
// growing it starts. Where the source cell is the longer, the steps go from
// about the chunk up to the cell, at most doubling, through divisors of the
// cell where there are any (a write cell then holds whole source cells);
// where the chunk is, they are multiples of the cell (a write cell is then
// one stage block holding whole source cells).
struct AxisSteps {
  std::vector<std::uint64_t> extents;
  std::size_t at = 0;
  bool within_cell = false;
};

AxisSteps axis_steps(std::uint64_t cell, std::uint64_t chunk, std::uint64_t extent) {
  AxisSteps steps;
  const std::uint64_t c = std::clamp<std::uint64_t>(cell, 1, std::max<std::uint64_t>(extent, 1));
  const std::uint64_t h = std::clamp<std::uint64_t>(chunk, 1, std::max<std::uint64_t>(extent, 1));
  steps.within_cell = c >= h;
  if (!steps.within_cell) {
    for (std::uint64_t m = c; m <= h; m *= 2)
      steps.extents.push_back(m);
    return steps;
  }
  std::vector<std::uint64_t> divisors, large;
  for (std::uint64_t d = 1; d <= c / d; ++d) {
    if (c % d != 0) continue;
    divisors.push_back(d);
    if (d != c / d) large.push_back(c / d);
  }
  divisors.insert(divisors.end(), large.rbegin(), large.rend());
  // The largest divisor within the chunk, or the chunk when none is near it.
  auto below = std::upper_bound(divisors.begin(), divisors.end(), h);
  std::uint64_t e = *std::prev(below);
  if (2 * e < h) e = h;
  for (;;) {
    steps.extents.push_back(e);
    if (e >= c) break;
    const auto next = std::upper_bound(divisors.begin(), divisors.end(), e);
    e = *next <= 2 * e ? *next : std::min(2 * e, c);
  }
  return steps;
}

// The stage's geometry for the current steps, its peak filled in.
RelayoutPlan staged_with(const ChunkedRead& read, const std::vector<AxisSteps>& steps) {
  RelayoutPlan plan;
  plan.kind = RelayoutPlan::Kind::Staged;
  for (std::size_t k = 0; k < steps.size(); ++k) {
    const std::uint64_t b = steps[k].extents[steps[k].at];
    plan.stage_block.push_back(b);
    // The smallest whole number of stage blocks that covers a source cell.
    plan.write_cell.push_back(steps[k].within_cell ? ceil_div(read.cell[k], b) * b : b);
  }
  const std::uint64_t block_bytes =
      box_bytes(plan.stage_block.span(), read.shape.span(), read.itemsize);
  plan.write_held = held_bytes({read.shape, read.cell, plan.write_cell, read.itemsize, {}});
  plan.held = held_bytes({read.shape, plan.stage_block, read.chunk, read.itemsize, read.order});
  const std::uint64_t write_buffer =
      box_bytes(plan.write_cell.span(), read.shape.span(), read.itemsize);
  // Writing and reading the stage come one after the other.
  plan.peak_bytes = std::max(
      saturating_add(saturating_add(plan.write_held, write_buffer), block_bytes), plan.held);
  return plan;
}

}  // namespace

RelayoutPlan plan_relayout(const ChunkedRead& read, std::uint64_t share, std::uint64_t budget,
                           bool slow_across_cells) {
  const std::uint64_t held = held_bytes(read);
  const RelayoutPlan direct{RelayoutPlan::Kind::Direct, held, {}, {}, 0, held};
  if (held <= share) return direct;
  if (held <= budget && !slow_across_cells)
    return {RelayoutPlan::Kind::Grouped, held, {}, {}, 0, held};

  // Stage blocks start near the smaller of source cell and chunk along each
  // axis, so each meets few of either, and grow (last axes first, one step
  // each in turn) towards the larger one until they are as large as a
  // default block.
  const std::size_t n = read.shape.size();
  std::vector<AxisSteps> steps;
  for (std::size_t k = 0; k < n; ++k)
    steps.push_back(axis_steps(read.cell[k], read.chunk[k], read.shape[k]));
  const auto block_bytes = [&] {
    std::uint64_t bytes = read.itemsize;
    for (const AxisSteps& s : steps)
      bytes = saturating_mul(bytes, s.extents[s.at]);
    return bytes;
  };
  for (bool grown = true; grown && block_bytes() < kStageBlockBytes;) {
    grown = false;
    for (std::size_t k = n; k-- > 0 && block_bytes() < kStageBlockBytes;) {
      if (steps[k].at + 1 == steps[k].extents.size()) continue;
      ++steps[k].at;
      grown = true;
    }
  }
  RelayoutPlan plan = staged_with(read, steps);
  // Smaller stage blocks make smaller write cells and sweeps.
  while (plan.peak_bytes > budget) {
    std::size_t largest = n;
    for (std::size_t k = 0; k < n; ++k) {
      if (steps[k].at == 0) continue;
      if (largest == n || steps[k].extents[steps[k].at] > steps[largest].extents[steps[largest].at])
        largest = k;
    }
    if (largest == n) return direct;
    --steps[largest].at;
    plan = staged_with(read, steps);
  }
  // A stage block must be encodable in one piece.
  if (block_bytes() > (std::uint64_t{1} << 31)) return direct;
  return plan;
}

}  // namespace nuv::read
