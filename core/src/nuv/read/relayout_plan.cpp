// Held bytes of a chunk walk, the choice between direct, grouped and staged
// walks, and a simulation of a walk that tests hold plans against.
#include "nuv/read/relayout_plan.hpp"

#include <algorithm>
#include <list>
#include <map>
#include <vector>

#include "nuv/error.hpp"
#include "nuv/util/checked.hpp"
#include "nuv/util/iter/nd.hpp"

namespace nuv::read {

namespace {

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return checked_mul(a, b).value_or(UINT64_MAX);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Axes from the outermost to the innermost.
DimDyn walk_order(const ChunkedRead& read) {
  if (!read.order.empty()) return read.order;
  DimDyn order;
  for (std::size_t k = 0; k < read.shape.size(); ++k)
    order.push_back(k);
  return order;
}

// Bytes of one whole source cell (clipped to the shape).
std::uint64_t cell_bytes(const ChunkedRead& read) {
  std::uint64_t bytes = read.itemsize;
  for (std::size_t k = 0; k < read.shape.size(); ++k)
    bytes = saturating_mul(bytes, std::clamp<std::uint64_t>(read.cell[k], 1, read.shape[k]));
  return bytes;
}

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

}  // namespace

std::uint64_t held_bytes(const ChunkedRead& read) {
  check_geometry(read);
  const std::size_t n = read.shape.size();
  for (auto e : read.shape)
    if (e == 0) return 0;
  const DimDyn order = walk_order(read);
  // The first axis, outermost first, along which a cell meets two chunks:
  // between its first and last use the walk sweeps every inner axis whole.
  std::size_t shared = n;
  for (std::size_t i = 0; i < n && shared == n; ++i) {
    const auto k = static_cast<std::size_t>(order[i]);
    if (read.chunk[k] < read.shape[k] && read.chunk[k] % read.cell[k] != 0) shared = i;
  }
  std::uint64_t cells = 1;
  for (std::size_t i = 0; i < n; ++i) {
    const auto k = static_cast<std::size_t>(order[i]);
    const std::uint64_t grid = ceil_div(read.shape[k], read.cell[k]);
    std::uint64_t crossed = grid;
    if (i < shared) {
      // A chunk's own cells; unaligned chunks reach one further.
      const std::uint64_t extent = std::min(read.chunk[k], read.shape[k]);
      crossed = std::min(grid, ceil_div(extent, read.cell[k]) + (extent % read.cell[k] != 0));
    } else if (i == shared) {
      // The chunks a cell spans, and the cells those chunks cross.
      const std::uint64_t window = read.chunk[k] + read.cell[k] - 1;
      crossed = std::min(grid, ceil_div(window, read.cell[k]) + 1);
    }
    cells = saturating_mul(cells, crossed);
  }
  // With no shared axis, no cell outlives its chunk: one chunk's cells are
  // all a read keeps.
  return saturating_mul(cells, cell_bytes(read));
}

namespace {

std::uint64_t box_bytes(std::span<const std::uint64_t> box, std::span<const std::uint64_t> shape,
                        std::uint64_t itemsize) {
  std::uint64_t bytes = itemsize;
  for (std::size_t k = 0; k < box.size(); ++k)
    bytes = saturating_mul(bytes, std::min(box[k], shape[k]));
  return bytes;
}

// The stage's geometry for a given block shape, its peak filled in.
RelayoutPlan staged_with(const ChunkedRead& read, const DimDyn& block) {
  RelayoutPlan plan;
  plan.kind = RelayoutPlan::Kind::Staged;
  plan.stage_block = block;
  for (std::size_t k = 0; k < block.size(); ++k) {
    // Whole stage blocks, as many as fit in one source cell.
    plan.write_cell.push_back(block[k] * std::max<std::uint64_t>(read.cell[k] / block[k], 1));
  }
  const std::uint64_t block_bytes = box_bytes(block.span(), read.shape.span(), read.itemsize);
  plan.write_held = held_bytes({read.shape, read.cell, plan.write_cell, read.itemsize, {}});
  plan.held = held_bytes({read.shape, block, read.chunk, read.itemsize, read.order});
  const std::uint64_t write_buffer =
      box_bytes(plan.write_cell.span(), read.shape.span(), read.itemsize);
  // Writing and reading the stage come one after the other.
  plan.peak_bytes = std::max(
      saturating_add(saturating_add(plan.write_held, write_buffer), block_bytes), plan.held);
  return plan;
}

}  // namespace

RelayoutPlan plan_relayout(const ChunkedRead& read, std::uint64_t share, std::uint64_t budget) {
  const std::uint64_t held = held_bytes(read);
  if (held <= share) return {RelayoutPlan::Kind::Direct, held, {}, {}, 0, held};
  if (held <= budget) return {RelayoutPlan::Kind::Grouped, held, {}, {}, 0, held};

  // Stage blocks start as the smaller of source cell and chunk along each
  // axis, so each meets few of either, and grow (last axes first) up to the
  // larger one until they are as large as a default block.
  const std::size_t n = read.shape.size();
  DimDyn block, limit;
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint64_t extent = std::max<std::uint64_t>(read.shape[k], 1);
    block.push_back(std::min({read.cell[k], read.chunk[k], extent}));
    limit.push_back(std::min(std::max(read.cell[k], read.chunk[k]), extent));
  }
  const auto bytes_of = [&](const DimDyn& b) {
    return box_bytes(b.span(), read.shape.span(), read.itemsize);
  };
  for (bool grown = true; grown && bytes_of(block) < kStageBlockBytes;) {
    grown = false;
    for (std::size_t k = n; k-- > 0 && bytes_of(block) < kStageBlockBytes;) {
      if (block[k] >= limit[k]) continue;
      block[k] = std::min(2 * block[k], limit[k]);
      grown = true;
    }
  }
  RelayoutPlan plan = staged_with(read, block);
  // Smaller stage blocks make smaller write cells and sweeps.
  while (plan.peak_bytes > budget) {
    std::size_t largest = n;
    for (std::size_t k = 0; k < n; ++k) {
      const bool can_halve = block[k] > std::min(read.cell[k], read.chunk[k]) && block[k] > 1;
      if (can_halve && (largest == n || block[k] > block[largest])) largest = k;
    }
    if (largest == n) return {RelayoutPlan::Kind::Direct, held, {}, {}, 0, held};
    block[largest] = ceil_div(block[largest], 2);
    plan = staged_with(read, block);
  }
  // A stage block must be encodable in one piece.
  if (bytes_of(block) > (std::uint64_t{1} << 31)) {
    return {RelayoutPlan::Kind::Direct, held, {}, {}, 0, held};
  }
  return plan;
}

WalkCounts count_decodes(const ChunkedRead& read, std::uint64_t held) {
  check_geometry(read);
  const std::size_t n = read.shape.size();
  WalkCounts counts;
  for (auto e : read.shape)
    if (e == 0) return counts;
  const DimDyn order = walk_order(read);
  const std::uint64_t bytes = cell_bytes(read);
  // The chunk grid in walk order.
  DimDyn zeros, grid;
  zeros.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto k = static_cast<std::size_t>(order[i]);
    grid.push_back(ceil_div(read.shape[k], read.chunk[k]));
  }
  using Cell = std::vector<std::uint64_t>;
  std::list<Cell> recent;  // most recent first
  std::map<Cell, std::list<Cell>::iterator> kept;
  std::map<Cell, std::uint64_t> decodes;
  NdIter chunks(zeros.span(), grid.span());
  while (chunks.next()) {
    DimDyn first, end;
    first.resize(n);
    end.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const auto k = static_cast<std::size_t>(order[i]);
      const std::uint64_t lo = chunks.index()[i] * read.chunk[k];
      const std::uint64_t hi = std::min(lo + read.chunk[k], read.shape[k]);
      first[k] = lo / read.cell[k];
      end[k] = ceil_div(hi, read.cell[k]);
    }
    // One read decodes each of its cells at most once, whatever the cache.
    NdIter cells(first.span(), end.span());
    while (cells.next()) {
      const Cell cell(cells.index().begin(), cells.index().end());
      if (auto it = kept.find(cell); it != kept.end()) {
        recent.splice(recent.begin(), recent, it->second);
        continue;
      }
      ++counts.decodes;
      counts.most_per_cell = std::max(counts.most_per_cell, ++decodes[cell]);
      recent.push_front(cell);
      kept[cell] = recent.begin();
      // The cache keeps a few cells whatever their size, as the real one does.
      while (recent.size() > 4 && recent.size() * bytes > held) {
        kept.erase(recent.back());
        recent.pop_back();
      }
      counts.peak_bytes = std::max(counts.peak_bytes, saturating_mul(recent.size(), bytes));
    }
  }
  return counts;
}

}  // namespace nuv::read
