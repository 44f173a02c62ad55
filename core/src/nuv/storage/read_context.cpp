// Identities of reduction nodes for the outputs a job keeps; the chunks a
// walk takes.
#include "nuv/storage/read_context.hpp"

#include <atomic>

#include "nuv/storage/core.hpp"
#include "nuv/util/checked.hpp"

namespace nuv::storage {

// Hands out node identities and predicts how many chunks a walk will take. The counts are computed
// per axis from the grid, without visiting the chunks, and multiplied over the axes, with a total
// too large for 64 bits reported as the maximum.
std::uint64_t ReductionOutputStore::new_node_id() {
  static std::atomic<std::uint64_t> next{1};
  // Relaxed order is enough, as the atomic increment alone makes the numbers distinct.
  return next.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t chunks_along(IndexRange range, std::uint64_t group, std::uint64_t chunk) {
  if (range.start >= range.end) return 0;
  const auto cells = [&](std::uint64_t lo, std::uint64_t from, std::uint64_t to) {
    // Counts the chunks touched, including partial ones at either end.
    return ceil_div(to - lo, chunk) - (from - lo) / chunk;
  };
  const std::uint64_t first = range.start / group, last = (range.end - 1) / group;
  if (first == last) return cells(first * group, range.start, range.end);
  const std::uint64_t whole = ceil_div(group, chunk);
  const std::uint64_t between = last - first - 1;
  // The two end cells hold at most whole chunks each, hence the 2 * whole set aside.
  if (between != 0 && whole > (UINT64_MAX - 2 * whole) / between) return UINT64_MAX;
  // For range [5, 25), group 10 and chunk 4, the three cells give 2 + 3 + 2 = 7 chunks.
  return cells(first * group, range.start, (first + 1) * group) + between * whole +
         cells(last * group, last * group, range.end);
}

std::uint64_t chunks_in(std::span<const IndexRange> region, std::span<const std::uint64_t> chunk,
                        std::span<const std::uint64_t> group) {
  std::uint64_t chunks = 1;
  for (std::size_t k = 0; k < region.size() && k < chunk.size(); ++k) {
    const std::uint64_t c = std::max<std::uint64_t>(chunk[k], 1);
    // Without groups each cell is one chunk, which leaves a plain grid from the origin. A group
    // shorter than its chunk is raised to it.
    chunks = saturating_mul(chunks,
                            chunks_along(region[k], group.empty() ? c : std::max(group[k], c), c));
  }
  return chunks;
}

}  // namespace nuv::storage
