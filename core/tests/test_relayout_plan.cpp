// Relayout plans computed from shapes alone: which walks are direct, grouped
// or staged, and, simulated cell by cell, that every planned walk decodes
// each source cell at most twice within the budget where the unplanned walk
// decodes it over and over.
#include <algorithm>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nuv/read/relayout_plan.hpp"
#include "nuv/shape/iter/nd.hpp"
#include "nuv/util/checked.hpp"

using namespace nuv;
using namespace nuv::read;
using Kind = RelayoutPlan::Kind;
using U64s = std::vector<std::uint64_t>;

namespace {

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = kKiB * kKiB;

// What a walk costs with a least-recently-used cache of `held` bytes of
// source cells: decodes in all and of the most decoded cell, and the most
// bytes the cache held. Walks every chunk.
struct WalkCounts {
  std::uint64_t decodes = 0;
  std::uint64_t most_per_cell = 0;
  std::uint64_t peak_bytes = 0;
};

WalkCounts count_decodes(const ChunkedRead& read, std::uint64_t held) {
  const std::size_t n = read.shape.size();
  WalkCounts counts;
  for (auto e : read.shape)
    if (e == 0) return counts;
  DimDyn order = read.order;
  for (std::size_t k = order.empty() ? 0 : n; k < n; ++k)
    order.push_back(k);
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
      counts.peak_bytes =
          std::max(counts.peak_bytes, checked_mul(recent.size(), bytes).value_or(UINT64_MAX));
    }
  }
  return counts;
}

struct PlanCase {
  std::string name;
  U64s shape, cell, chunk, order;
  std::uint64_t itemsize;
  std::uint64_t share, budget;
  bool slow_across;
  Kind kind;
};

ChunkedRead read_of(const PlanCase& c) {
  return {DimDyn(c.shape), DimDyn(c.cell), DimDyn(c.chunk), c.itemsize, DimDyn(c.order)};
}

class PlanCases : public testing::TestWithParam<PlanCase> {};

TEST_P(PlanCases, ChoosesTheKindAndBoundsDecodesAndMemory) {
  const PlanCase& c = GetParam();
  const ChunkedRead read = read_of(c);
  const RelayoutPlan plan = plan_relayout(read, c.share, c.budget, c.slow_across);
  ASSERT_EQ(plan.kind, c.kind);
  EXPECT_LE(plan.peak_bytes, std::max(c.budget, plan.held));
  switch (plan.kind) {
    case Kind::Direct:
      if (plan.held <= c.share) {
        EXPECT_LE(count_decodes(read, c.share).most_per_cell, plan.held == 0 ? 1u : 2u);
      } else {
        // Left as it is only where grouping passes the budget.
        EXPECT_GT(plan.held, c.budget);
      }
      break;
    case Kind::Grouped: {
      EXPECT_LE(plan.held, c.budget);
      const WalkCounts counts = count_decodes(read, plan.held);
      EXPECT_LE(counts.most_per_cell, 2u);
      EXPECT_LE(counts.peak_bytes, plan.held);
      break;
    }
    case Kind::Staged: {
      EXPECT_LE(plan.peak_bytes, c.budget);
      // Written in whole write cells from the source, read in the reader's
      // chunks from the stage: each side decodes a cell at most twice.
      const ChunkedRead write{read.shape, read.cell, plan.write_cell, read.itemsize, {}};
      EXPECT_LE(count_decodes(write, std::max(plan.write_held, c.share)).most_per_cell, 2u);
      const ChunkedRead stage{read.shape, plan.stage_block, read.chunk, read.itemsize, read.order};
      const WalkCounts counts = count_decodes(stage, plan.held);
      EXPECT_LE(counts.most_per_cell, 2u);
      std::uint64_t block_bytes = read.itemsize;
      for (auto b : plan.stage_block)
        block_bytes *= b;
      // The cache keeps four blocks whatever their size.
      EXPECT_LE(counts.peak_bytes, std::max(plan.held, 4 * block_bytes));
      for (std::size_t k = 0; k < read.shape.size(); ++k) {
        // Write cells hold whole stage blocks, stage blocks fit in a chunk or a cell.
        EXPECT_EQ(plan.write_cell[k] % plan.stage_block[k], 0u) << "axis " << k;
        EXPECT_LE(plan.stage_block[k], std::max(read.cell[k], read.chunk[k])) << "axis " << k;
      }
      break;
    }
  }
}

// Cells are the source's blocks as the reader sees them; f64 unless said.
INSTANTIATE_TEST_SUITE_P(
    Walks, PlanCases,
    testing::Values(
        // Chunks that nest in the cells, or cover them: nothing shared.
        PlanCase{"Aligned",
                 {4096, 8192},
                 {24, 4096},
                 {24, 4096},
                 {},
                 8,
                 2 * kMiB,
                 160 * kMiB,
                 false,
                 Kind::Direct},
        PlanCase{"WholeRows",
                 {512, 512},
                 {8, 512},
                 {64, 512},
                 {},
                 8,
                 2 * kMiB,
                 160 * kMiB,
                 false,
                 Kind::Direct},
        // A transpose whose sweep of chunk rows needs one row of cells.
        PlanCase{"TransposeGrouped",
                 {2048, 1024},
                 {1024, 24},
                 {24, 1024},
                 {},
                 8,
                 2 * kMiB,
                 160 * kMiB,
                 false,
                 Kind::Grouped},
        // The same sweep past the budget: a transpose of full-width row blocks.
        PlanCase{"TransposeStaged",
                 {8192, 4096},
                 {4096, 24},
                 {24, 4096},
                 {},
                 8,
                 2 * kMiB,
                 64 * kMiB,
                 false,
                 Kind::Staged},
        PlanCase{"OddSquareStaged",
                 {1931, 1931},
                 {1931, 7},
                 {7, 1931},
                 {},
                 8,
                 256 * kKiB,
                 8 * kMiB,
                 false,
                 Kind::Staged},
        // A reduction's columns, reduced axis outermost, kept axis inner.
        PlanCase{"Columns",
                 {6144, 2048},
                 {48, 2048},
                 {4096, 3},
                 {0, 1},
                 8,
                 2 * kMiB,
                 100 * kMiB,
                 false,
                 Kind::Grouped},
        // The same past the budget: stage blocks short along the columns.
        PlanCase{"ColumnsStaged", {6144, 2048}, {48, 2048}, {4096, 3}, {0, 1}, 8, 2 * kMiB,
                 32 * kMiB, false, Kind::Staged},
        // A transpose walked column by column keeps one chunk column's cells.
        PlanCase{"TransposeByColumns", {8192, 16384}, {4096, 24}, {24, 4096}, {1, 0}, 8,
                 2 * kMiB, 160 * kMiB, false, Kind::Grouped},
        // The same columns with the kept axis outermost: one column of cells.
        PlanCase{"ColumnsKeptOuter",
                 {6144, 2048},
                 {48, 2048},
                 {4096, 3},
                 {1, 0},
                 8,
                 2 * kMiB,
                 160 * kMiB,
                 false,
                 Kind::Grouped},
        // A source that reads cut-off cells run by run is staged even within the budget.
        PlanCase{"SlowAcross",
                 {2048, 1024},
                 {48, 1024},
                 {2048, 3},
                 {},
                 8,
                 2 * kMiB,
                 160 * kMiB,
                 true,
                 Kind::Staged},
        PlanCase{"ThreeAxes",
                 {64, 96, 80},
                 {64, 8, 5},
                 {4, 96, 80},
                 {},
                 4,
                 64 * kKiB,
                 1 * kMiB,
                 false,
                 Kind::Staged},
        // No stage block fits a budget this small: the walk stays as it is.
        PlanCase{"NoRoom",
                 {4096, 4096},
                 {4096, 16},
                 {16, 4096},
                 {},
                 8,
                 64 * kKiB,
                 256 * kKiB,
                 false,
                 Kind::Direct}),
    [](const auto& info) { return info.param.name; });

TEST(RelayoutPlan, TheUnplannedTransposeDecodesEveryCellOncePerChunkRow) {
  // 64 cells of 16 x 16 read in chunk rows of 1: each cell once per row.
  const ChunkedRead read{DimDyn(U64s{128, 128}), DimDyn(U64s{16, 16}), DimDyn(U64s{1, 128}), 8, {}};
  const std::uint64_t cell = 16 * 16 * 8;
  EXPECT_EQ(count_decodes(read, 4 * cell).most_per_cell, 16u);
  EXPECT_EQ(held_bytes(read), 8 * cell);
  const WalkCounts grouped = count_decodes(read, held_bytes(read));
  EXPECT_EQ(grouped.most_per_cell, 1u);
  EXPECT_EQ(grouped.decodes, 64u);
}

TEST(RelayoutPlan, ChunksStraddlingCellsDecodeThemAtMostTwice) {
  // Chunk rows of 24 against cells of 64: every third chunk row straddles.
  const ChunkedRead read{
      DimDyn(U64s{640, 640}), DimDyn(U64s{64, 64}), DimDyn(U64s{24, 640}), 4, {}};
  const WalkCounts counts = count_decodes(read, held_bytes(read));
  EXPECT_LE(counts.most_per_cell, 2u);
  EXPECT_LE(counts.decodes, 2u * 100u);
}

TEST(RelayoutPlan, EmptyShapesHoldNothing) {
  const ChunkedRead read{DimDyn(U64s{0, 64}), DimDyn(U64s{8, 8}), DimDyn(U64s{1, 64}), 8, {}};
  EXPECT_EQ(held_bytes(read), 0u);
  EXPECT_EQ(plan_relayout(read, 0, 0).kind, Kind::Direct);
  EXPECT_EQ(count_decodes(read, 0).decodes, 0u);
}

}  // namespace
