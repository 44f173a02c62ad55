// Wider random compositions than Compositions': leaves in blocks of their
// own, binned reductions, extrema and standard deviations over trees with
// nested reductions or arrays in memory, and joins of compacted parts. Each
// read, at the default budget and at a small one, gives the bits of the same
// tree over plain copies read unplanned, holds no more than its budget, and
// decodes each leaf block about twice at most per pass the tree makes over
// that leaf.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "nuv/storage/compaction.hpp"
#include "random_wide_trees.hpp"
#include "storage_fixtures.hpp"

using namespace nuv;
using namespace nuv::test;
using namespace nuv::test::trees;
using namespace nuv::ops::shape_ops;

namespace {

// A few of the leaves here (up to 24 KiB each): plans that stage or keep
// outputs must find room or go to files. Below the blocks a read touches at
// once (kTightBudget), a read decodes again what it cannot keep: only its
// values and its ledger are checked there.
constexpr std::uint64_t kSmallBudget = 64 << 10;
constexpr std::uint64_t kTightBudget = 4 << 10;
const auto kBudgets = testing::Values<std::uint64_t>(0, kSmallBudget, kTightBudget);

std::string budget_text(std::uint64_t budget) {
  return budget == 0 ? "default budget" : std::to_string(budget) + " byte budget";
}

// Runs `body` in a job of `budget` (0: the default) through a context that
// caches two blocks of the larger leaf's and records the plan; checks the
// ledger's peak and, given a bound, the blocks decoded, naming the plan.
void in_job(const std::vector<Leaf>& leaves, std::optional<std::uint64_t> bound,
            std::uint64_t budget, const char* what,
            const std::function<void(storage::ReadContext&)>& body) {
  storage::ReadContext ctx;
  cache_two_blocks(ctx, leaves);
  storage::ReadPlan plan;
  ctx.set_plan(&plan);
  {
    read::Job job(ctx);
    if (budget != 0) job.set_memory_budget(budget);
    body(ctx);
    EXPECT_LE(job.ledger().peak(), job.memory_budget()) << what;
    plan.finish(job.ledger());
  }
  ctx.set_plan(nullptr);
  if (bound) {
    EXPECT_LE(ctx.counts().decoded_blocks, *bound) << what << "\n" << plan.explain();
  }
}

// Reads `tree` whole, as a random region and compacted, against its plain
// twin read unplanned.
void expect_reads_as_twin(const Twin& tree, const std::vector<Leaf>& leaves,
                          std::optional<std::uint64_t> bound, std::uint64_t budget, Rng& rng) {
  SCOPED_TRACE(budget_text(budget));
  if (budget == kTightBudget) bound.reset();
  const ArrayStorageAny& test = tree.test;
  const std::uint64_t itemsize = test.dtype().itemsize();
  const RegionVec whole = storage::full_region(test.shape());
  const std::vector<std::byte> want = unplanned(tree.plain, whole.span());
  RegionVec region;
  for (auto e : test.shape()) {
    const std::uint64_t start = rng.below(e);
    region.push_back({start, start + 1 + rng.below(e - start)});
  }
  for (const RegionVec* part : std::initializer_list<const RegionVec*>{&whole, &region}) {
    const char* what = part == &whole ? "whole read" : "region read";
    TestBuffer out(storage::region_nitems(part->span()) * itemsize);
    in_job(leaves, bound, budget, what, [&](storage::ReadContext& ctx) {
      Array(test).to_ndarray_buf(part->span(), out.span(), ctx);
    });
    EXPECT_EQ(out.bytes(), reference_region(want, test.shape(), itemsize, part->span()))
        << what << " " << storage::region_text(part->span());
  }
  std::optional<ArrayStorageAny> compacted;
  in_job(leaves, bound, budget, "compaction", [&](storage::ReadContext& ctx) {
    compacted = Array(test).compact_with(storage::ArrayParams{}, ctx).storage();
  });
  EXPECT_EQ(unplanned(*compacted, whole.span()), want) << "compaction";
}

class WideCompositions : public testing::TestWithParam<std::tuple<std::uint64_t, std::uint64_t>> {};

TEST_P(WideCompositions, ReadAsTheirPlainTwinsWithinBudgetAndBound) {
  const auto [seed, budget] = GetParam();
  for (std::uint64_t round = 0; round < 6; ++round) {
    Rng rng(seed * 1000 + round);
    std::vector<Leaf> leaves;
    const WideTree tree = random_wide_tree(rng, leaves);
    SCOPED_TRACE("seed " + std::to_string(seed * 1000 + round) + ": " + tree.text);
    std::optional<std::uint64_t> bound;
    if (tree.covered) bound = tree.decode_bound(leaves);
    expect_reads_as_twin(tree.node, leaves, bound, budget, rng);
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, WideCompositions,
                         testing::Combine(testing::Range<std::uint64_t>(0, 60), kBudgets));
// Reshapes staged in memory whose stage's walk, in chunks smaller than the
// leaves' blocks, decoded each block 5 to 12 times. (Seeds 68, 98 and 294
// still do at 64 KiB, where the stage leaves no room to keep blocks.)
INSTANTIATE_TEST_SUITE_P(Staged, WideCompositions,
                         testing::Combine(testing::Values<std::uint64_t>(105, 214, 335),
                                          kBudgets));

// Every block form under every binning, the bins folded again along the
// first axis or not (the maximum of a binned mean among them).
struct BinCase {
  BlockForm first, second;
  std::uint64_t kind, outer;  // of reduced(); outer 5: none
};

class BinnedReductions : public testing::TestWithParam<std::tuple<BinCase, std::uint64_t>> {};

TEST_P(BinnedReductions, ReadAsTheirPlainTwinsWithinBudgetAndBound) {
  const auto [c, budget] = GetParam();
  Rng rng(static_cast<std::uint64_t>(c.first) * 100 + c.kind * 10 + c.outer);
  std::string text;
  const std::vector<Leaf> leaves = wide_leaves(rng, true, text, {c.first, c.second});
  SCOPED_TRACE(text);
  // The two leaves summed, then binned.
  Twin tree =
      both(leaves[0].node, leaves[1].node,
           [](const ArrayStorageAny& a, const ArrayStorageAny& b) { return arith(0, a, b); });
  tree = both(tree, [&c = c](const ArrayStorageAny& a) {
    const ArrayStorageAny bins = binned(a, c.kind);
    return c.outer == 5 ? bins : reduced(bins, c.outer, {0});
  });
  WideTree wide{tree, {1, 1}, text};
  expect_reads_as_twin(tree, leaves, wide.decode_bound(leaves), budget, rng);
}

std::vector<BinCase> bin_cases() {
  std::vector<BinCase> cases;
  constexpr BlockForm kForms[] = {BlockForm::Deep, BlockForm::OneRow, BlockForm::PastReadChunk,
                                  BlockForm::Any};
  for (std::size_t f = 0; f < 4; ++f)
    for (std::uint64_t kind = 0; kind < 4; ++kind)
      for (std::uint64_t outer : {std::uint64_t{5}, std::uint64_t{1}, std::uint64_t{3}})
        cases.push_back({kForms[f], kForms[(f + 1 + kind) % 4], kind, outer});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Forms, BinnedReductions,
                         testing::Combine(testing::ValuesIn(bin_cases()), kBudgets));

// Parts of an element-wise tree over two leaves, each compacted with the same
// params, joined along an axis (concatenated or stacked), then compacted
// again and written block by block. Where every part but the last ends on a
// block edge of a concatenation, its blocks are copied and nothing is decoded.
struct JoinCase {
  std::uint64_t axis;
  bool on_edges;
  bool stacked;
  std::uint64_t budget;
};

class JoinsOfCompactedParts : public testing::TestWithParam<JoinCase> {};

TEST_P(JoinsOfCompactedParts, KeepTheirValuesAndCopyBlocksOnEdges) {
  const JoinCase& c = GetParam();
  for (std::uint64_t round = 0; round < 6; ++round) {
    Rng rng(round * 31 + c.axis);
    std::string text;
    const std::vector<Leaf> leaves = wide_leaves(rng, rng.coin(), text);
    const Twin tree =
        both(leaves[0].node, leaves[1].node,
             [](const ArrayStorageAny& a, const ArrayStorageAny& b) { return arith(1, a, b); });
    const U64s shape = shape_of(tree.test);
    const std::uint64_t extent = shape[c.axis];
    // The parts' blocks: the first leaf's, or random ones.
    std::vector<std::uint32_t> block;
    if (rng.coin()) {
      for (auto b : leaves[0].node.test.block_shape())
        block.push_back(static_cast<std::uint32_t>(b));
    } else {
      for (auto e : shape)
        block.push_back(static_cast<std::uint32_t>(1 + rng.below(e)));
    }
    // Parts no shorter than their blocks, two at least; off the edges, a
    // block of two or more that the first cut misses.
    U64s cuts{0};
    if (c.stacked) {
      const std::uint64_t n = divisor_of(extent, rng);
      for (std::uint64_t i = 1; i <= n; ++i)
        cuts.push_back(i * extent / n);
      block[c.axis] = std::min<std::uint32_t>(block[c.axis], extent / n);
    } else {
      const std::uint64_t most = c.on_edges ? extent / 2 : (extent - 1) / 2;
      block[c.axis] = std::min<std::uint32_t>(block[c.axis], most);
      if (!c.on_edges && block[c.axis] < 2) continue;  // no block a cut can miss
      const std::uint64_t b = block[c.axis];
      if (!c.on_edges) {
        const std::uint64_t off = 1 + rng.below(std::min(b - 1, extent - 2 * b));
        cuts.push_back(b * (1 + rng.below((extent - b - off) / b)) + off);
      }
      while (cuts.back() < extent)
        cuts.push_back(cuts.back() + b * (1 + rng.below(3)));
      cuts.back() = extent;
      if (extent - cuts[cuts.size() - 2] < b) cuts.erase(cuts.end() - 2);
    }
    text += "parts in blocks " + extents_text(U64s(block.begin(), block.end())) + ", cut at " +
            joined_text(cuts, ",") + (c.stacked ? ", stacked" : ", concatenated");
    SCOPED_TRACE("round " + std::to_string(round) + ": " + text);

    storage::ArrayParams params;
    params.set_block_shape(block);
    const auto join = [&](const ArrayStorageAny& of, bool compacted) {
      std::vector<ArrayStorageAny> parts;
      storage::ReadContext ctx;
      for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
        const ArrayStorageAny part = cut(of, c.axis, cuts[i], cuts[i + 1]);
        parts.push_back(compacted ? Array(part).compact_with(params, ctx).storage() : part);
      }
      return c.stacked ? storage::make_any<Stack>(std::move(parts), c.axis)
                       : storage::make_any<Concatenate>(std::move(parts), c.axis);
    };
    const Twin joined{join(tree.test, true), join(tree.plain, false)};
    const RegionVec whole = storage::full_region(joined.test.shape());
    const std::vector<std::byte> want = unplanned(joined.plain, whole.span());
    const bool copies = !c.stacked && c.on_edges;
    // Compacted again, with the parts' params given and inherited; a stack
    // has an axis more than its parts, in blocks of one along it.
    std::vector<storage::ArrayParams> agains{params};
    if (c.stacked) {
      std::vector<std::uint32_t> stacked_block = block;
      stacked_block.insert(stacked_block.begin() + static_cast<std::ptrdiff_t>(c.axis), 1);
      agains[0].set_block_shape(stacked_block);
    } else {
      agains.emplace_back();
    }
    for (const storage::ArrayParams& again : agains) {
      storage::ReadContext ctx;
      std::optional<ArrayStorageAny> compacted;
      {
        read::Job job(ctx);
        if (c.budget != 0) job.set_memory_budget(c.budget);
        compacted = Array(joined.test).compact_with(again, ctx).storage();
        EXPECT_LE(job.ledger().peak(), job.memory_budget()) << "compaction";
      }
      EXPECT_EQ(unplanned(*compacted, whole.span()), want) << "compaction";
      EXPECT_EQ(ctx.counts().decoded_blocks == 0, copies) << "compaction";
    }
    if (c.stacked) continue;
    // Written block by block: the bytes encoding the plain join gives.
    std::vector<std::vector<RecordingSink::Written>> written;
    for (const ArrayStorageAny& source : {joined.test, joined.plain}) {
      const storage::CompactionPlan plan = storage::plan_compaction(source, params);
      RecordingSink sink;
      storage::ReadContext ctx;
      {
        read::Job job(ctx);
        if (c.budget != 0) job.set_memory_budget(c.budget);
        storage::write_compacted_blocks(source, plan, ctx, sink);
        EXPECT_LE(job.ledger().peak(), job.memory_budget()) << "write";
      }
      if (written.empty()) {
        EXPECT_EQ(ctx.counts().decoded_blocks == 0, copies) << "write";
      }
      written.push_back(std::move(sink.written));
    }
    ASSERT_EQ(written[0].size(), written[1].size());
    for (std::size_t i = 0; i < written[0].size(); ++i) {
      EXPECT_EQ(written[0][i].index, written[1][i].index) << i;
      EXPECT_EQ(written[0][i].bytes, written[1][i].bytes) << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, JoinsOfCompactedParts,
                         testing::Values(JoinCase{0, true, false, 0}, JoinCase{1, true, false, 0},
                                         JoinCase{2, true, false, 0}, JoinCase{0, false, false, 0},
                                         JoinCase{1, false, false, 0},
                                         JoinCase{0, true, false, kTightBudget},
                                         JoinCase{1, false, false, kSmallBudget},
                                         JoinCase{0, false, true, 0},
                                         JoinCase{2, false, true, kTightBudget}));

}  // namespace
