// The plan a read records: the strategy each kind of tree takes, at the
// default budget and past it, with the decodes per source it did and the
// peak its ledger held.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>

#include <gtest/gtest.h>

#include "random_trees.hpp"

using namespace nuv;
using namespace nuv::test;
using namespace nuv::test::trees;

namespace {

struct Explained {
  storage::ReadPlan plan;
  std::vector<std::byte> out;
};

// Reads all of `tree` in one job with a plan attached; its bits are those of
// the plain twin read unplanned.
Explained explained_read(const Twin& tree, std::uint64_t budget) {
  Explained e;
  storage::ReadContext ctx;
  e.out = read_explained(tree.test, budget, e.plan, ctx);
  EXPECT_EQ(e.out, unplanned(tree.plain, storage::full_region(tree.plain.shape()).span()))
      << e.plan.explain();
  return e;
}

// The same through `ctx`, whose cache holds two blocks of `leaf` on its own
// (what it keeps beyond that is the plan's); its bits are those of the tree
// read unplanned, each request folded alone.
Explained explained_through_two_blocks(const Twin& tree, const Leaf& leaf, std::uint64_t budget,
                                       storage::ReadContext& ctx) {
  cache_two_blocks(ctx, leaf.node.test);
  Explained e;
  e.out = read_explained(tree.test, budget, e.plan, ctx);
  EXPECT_EQ(e.out, unplanned(tree.test, storage::full_region(tree.test.shape()).span()))
      << e.plan.explain();
  EXPECT_LE(e.plan.peak_held(), e.plan.budget());
  return e;
}

ArrayStorageAny transposed(const ArrayStorageAny& a) {
  return storage::make_any<PermuteAxes>(a, U64s{1, 0});
}

struct PlanCase {
  std::string name;
  std::function<Twin(const Twin& leaf)> tree;
  std::uint64_t budget;  // 0: the default
  storage::Strategy taken;
  friend void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }
};

class Plans : public testing::TestWithParam<PlanCase> {};

TEST_P(Plans, NameTheStrategyTakenAndStayWithinTheBudget) {
  const PlanCase& c = GetParam();
  Rng rng(7);
  const Leaf leaf = make_leaf({96, 80}, true, {16, 24}, 1024, rng);
  const Twin tree = c.tree(leaf.node);
  const Explained e = explained_read(tree, c.budget);
  const std::string text = e.plan.explain();
  SCOPED_TRACE(text);
  EXPECT_TRUE(e.plan.took(c.taken)) << "expected " << storage::strategy_name(c.taken);
  EXPECT_NE(text.find(std::string(storage::strategy_name(c.taken))), std::string::npos);
  EXPECT_LE(e.plan.peak_held(), e.plan.budget());
  // Every block of the leaf is decoded, each about once.
  ASSERT_FALSE(e.plan.sources().empty());
  const storage::ReadPlan::Source& leaf_source = e.plan.sources().front();
  EXPECT_EQ(leaf_source.blocks, leaf.nblocks);
  EXPECT_GE(leaf_source.decoded, leaf.nblocks);
  EXPECT_LE(leaf_source.decoded, 3 * leaf.nblocks);
}

const auto plus_one = [](const Twin& t) {
  return both(t, [](const ArrayStorageAny& a) { return arith(0, a, constant_like(a, 1)); });
};
const auto anomaly = [](const Twin& t) {
  return both(t, [](const ArrayStorageAny& a) {
    const ArrayStorageAny back = storage::make_any<Broadcast>(
        storage::make_any<InsertAxis>(reduced(a, 3, {0}), std::uint64_t{0}), shape_of(a));
    return arith(1, a, back);
  });
};

INSTANTIATE_TEST_SUITE_P(
    Trees, Plans,
    testing::Values(
        PlanCase{"leaf", [](const Twin& t) { return t; }, 0, storage::Strategy::ChunkWalk},
        PlanCase{"transposed_sum", [](const Twin& t) { return plus_one(both(t, transposed)); }, 0,
                 storage::Strategy::DecodedInMemory},
        PlanCase{"reduced_over_a_reshape",
                 [](const Twin& t) {
                   return both(t, [](const ArrayStorageAny& a) {
                     return reduced(storage::make_any<Reshape>(a, U64s{12, 8, 80}), 0, {1});
                   });
                 },
                 0, storage::Strategy::FoldInSourceOrder},
        PlanCase{"anomaly", anomaly, 0, storage::Strategy::OutputKeptInMemory},
        PlanCase{"anomaly_past_the_budget", anomaly, 1, storage::Strategy::OutputKeptInFile}),
    [](const testing::TestParamInfo<PlanCase>& info) { return info.param.name; });

// A reduction along an axis a reshape merged from a permuted leaf: the fold
// reads the reshape in chunks whole along its trailing axes, whose runs are
// long runs of the leaf, rather than columns, whose runs are one element each
// (one read of the leaf per element).
struct MergedCase {
  std::string name;
  U64s shape;
  bool f64;
  std::vector<std::uint32_t> block;
  U64s permutation;
  U64s trailing;  // the reshape's axes after the merged one
  std::uint64_t kind;
  bool step_above;  // an element-wise step between the reshape and the fold
  friend void PrintTo(const MergedCase& c, std::ostream* os) { *os << c.name; }
};

class MergedAxes : public testing::TestWithParam<MergedCase> {};

TEST_P(MergedAxes, FoldReadsTheLeafInFewCallsWithinItsBlocks) {
  const MergedCase& c = GetParam();
  Rng rng(11);
  const Leaf leaf = make_leaf(c.shape, c.f64, c.block, 4096, rng);
  const Twin tree = both(leaf.node, [&](const ArrayStorageAny& a) {
    U64s to{product(c.shape) / product(c.trailing)};
    to.insert(to.end(), c.trailing.begin(), c.trailing.end());
    ArrayStorageAny v =
        storage::make_any<Reshape>(storage::make_any<PermuteAxes>(a, c.permutation), to);
    if (c.step_above) v = arith(2, v, constant_like(v, 2));
    return reduced(v, c.kind, {0});
  });
  const Explained e = explained_read(tree, 0);
  SCOPED_TRACE(e.plan.explain());
  std::uint64_t leaf_reads = 0;
  for (const storage::ReadPlan::Step& step : e.plan.steps())
    if (e.plan.nodes()[step.node].kind == "Compact") leaf_reads += step.times;
  EXPECT_LE(leaf_reads, 4 * leaf.nblocks);
  ASSERT_FALSE(e.plan.sources().empty());
  EXPECT_LE(e.plan.sources().front().decoded, 2 * leaf.nblocks);
}

INSTANTIATE_TEST_SUITE_P(
    Reshapes, MergedAxes,
    testing::Values(
        MergedCase{"max_i32_reversed",
                   {4, 6, 16, 16},
                   false,
                   {2, 3, 16, 8},
                   {3, 2, 1, 0},
                   {3, 4},
                   1,
                   false},
        MergedCase{"sum_f64_rotated", {10, 12, 8}, true, {5, 12, 4}, {2, 0, 1}, {12}, 0, false},
        MergedCase{"min_i32_swapped_step_above",
                   {24, 20, 6},
                   false,
                   {24, 1, 6},
                   {0, 2, 1},
                   {2, 20},
                   2,
                   true},
        MergedCase{"std_f64_reversed", {8, 9, 10}, true, {3, 9, 10}, {2, 1, 0}, {3, 8}, 4, false},
        // The reshape splits the transpose's last axis between the merged
        // rows and its trailing axes: the rows step over several positions.
        MergedCase{"sum_i32_split_last",
                   {8, 4, 16, 16},
                   false,
                   {2, 4, 16, 8},
                   {3, 2, 1, 0},
                   {2, 2},
                   0,
                   false},
        MergedCase{
            "max_f64_split_last_step_above", {12, 6, 32}, true, {4, 6, 8}, {2, 0, 1}, {3}, 1, true},
        MergedCase{"mean_i32_split_across_two",
                   {6, 8, 24},
                   false,
                   {3, 8, 6},
                   {2, 1, 0},
                   {4, 3},
                   3,
                   false}),
    [](const testing::TestParamInfo<MergedCase>& info) { return info.param.name; });

// A fold over an anomaly from a broadcast mean, over blocks larger than one
// read chunk and walks of tens of thousands of read-size chunks: each block
// is decoded once for the mean and once for the fold, whose chunks take the
// pieces of a block one after another. (At a movie's size, thin columns
// decoded every block 17 times, and pieces walked along the reduced axis
// first 3 times; bench_planner_cases.py.)
struct LargeBlockCase {
  std::string name;
  U64s shape;
  bool f64;
  std::vector<std::uint32_t> block;
  std::uint64_t kind;
  friend void PrintTo(const LargeBlockCase& c, std::ostream* os) { *os << c.name; }
};

class LargeBlocks : public testing::TestWithParam<LargeBlockCase> {};

TEST_P(LargeBlocks, AFoldOverAnAnomalyDecodesEachBlockAFewTimes) {
  const LargeBlockCase& c = GetParam();
  Rng rng(13);
  const Leaf leaf = make_leaf(c.shape, c.f64, c.block, 512, rng);
  const Twin tree = both(anomaly(both(leaf.node, as_f64)),
                         [&](const ArrayStorageAny& a) { return reduced(a, c.kind, {0}); });
  const Explained e = explained_read(tree, 0);
  SCOPED_TRACE(e.plan.explain());
  ASSERT_FALSE(e.plan.sources().empty());
  // Once for the mean, once for the fold over the anomaly.
  EXPECT_LE(e.plan.sources().front().decoded, 2 * leaf.nblocks);
  EXPECT_LE(e.plan.peak_held(), e.plan.budget());
}

INSTANTIATE_TEST_SUITE_P(
    Folds, LargeBlocks,
    testing::Values(LargeBlockCase{"max_deep_blocks_i32", {240, 96, 192}, false, {40, 96, 96}, 1},
                    LargeBlockCase{"min_wide_blocks_f64", {240, 64, 256}, true, {40, 64, 128}, 2},
                    LargeBlockCase{"sum_row_blocks_i32", {12, 600, 512}, false, {1, 600, 512}, 0}),
    [](const testing::TestParamInfo<LargeBlockCase>& info) { return info.param.name; });

// The same split over blocks whole along the trailing axes, more of them
// than the decoded-block cache holds unless the walk's plan widens it: the
// plan must see through the reshape to the blocks each chunk of rows reads.
TEST(MergedAxes, ASplitPastTheCacheDecodesEachBlockOnce) {
  Rng rng(19);
  const U64s shape{32, 8, 128, 128};
  const Leaf leaf = make_leaf(shape, false, {1, 4, 128, 128}, 48 << 10, rng);
  const Twin tree = both(leaf.node, [&](const ArrayStorageAny& a) {
    return reduced(storage::make_any<Reshape>(storage::make_any<PermuteAxes>(a, U64s{3, 2, 1, 0}),
                                              U64s{product(shape) / 16, 2, 8}),
                   1, {0});
  });
  const Explained e = explained_read(tree, 0);
  SCOPED_TRACE(e.plan.explain());
  ASSERT_FALSE(e.plan.sources().empty());
  EXPECT_LE(e.plan.sources().front().decoded, 2 * leaf.nblocks);
}

// A per-step normalisation, `(a - mean(a, (1, 2))) * sum(a, (1, 2))` with the
// reductions broadcast back (folds whose bits follow their order, exact on
// these values), over blocks deep along the steps and thin across them. Each
// reduction is folded once, band by band as the walk reads the blocks: the
// last, shorter block row, whose clipped chunks fold in an order of their
// own, is folded alone in that order, not the whole output again (three
// decodes per block). A fold of the whole must not walk thin columns through
// every block either: whole chunks larger than a read chunk are cut along
// the kept axes.
struct StepCase {
  std::string name;
  U64s shape;
  bool f64;
  std::vector<std::uint32_t> block;
  friend void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }
};

class PerStep : public testing::TestWithParam<StepCase> {};

TEST_P(PerStep, NormalisationDecodesEachBlockAboutOnce) {
  const StepCase& c = GetParam();
  Rng rng(17);
  const Leaf leaf = make_leaf(c.shape, c.f64, c.block, 48 << 10, rng);
  const auto back = [&](const ArrayStorageAny& r) {
    return storage::make_any<Broadcast>(
        storage::make_any<InsertAxis>(storage::make_any<InsertAxis>(r, 1), 2), c.shape);
  };
  const Twin tree = both(both(leaf.node, as_f64), [&](const ArrayStorageAny& a) {
    return arith(2, arith(1, a, back(reduced(a, 3, {1, 2}))), back(reduced(a, 0, {1, 2})));
  });
  const Explained e = explained_read(tree, 0);
  SCOPED_TRACE(e.plan.explain());
  ASSERT_FALSE(e.plan.sources().empty());
  // The walk may read a band's first block before it asks for the band.
  EXPECT_LE(e.plan.sources().front().decoded, leaf.nblocks + leaf.nblocks / 2);
  EXPECT_LE(e.plan.peak_held(), e.plan.budget());
}

INSTANTIATE_TEST_SUITE_P(
    Folds, PerStep,
    testing::Values(StepCase{"deep_thin_blocks_f64", {100, 96, 400}, true, {7, 32, 400}},
                    StepCase{"deep_narrow_blocks_i32", {66, 64, 800}, false, {5, 16, 800}},
                    StepCase{"half_rows_f64", {90, 48, 600}, true, {9, 8, 300}},
                    StepCase{"short_last_row_wide_blocks_i32", {61, 40, 500}, false, {6, 40, 100}}),
    [](const testing::TestParamInfo<StepCase>& info) { return info.param.name; });

// The planner's notes list every strategy by the name a plan prints, and no
// other.
TEST(Plans, TheNotesListEveryStrategyByItsName) {
  std::ifstream in(std::string(NUV_CORE_TESTS_DIR) + "/../src/nuv/read/README.md");
  ASSERT_TRUE(in) << "no planner notes";
  std::set<std::string> listed;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("| `", 0) != 0) continue;
    const std::size_t end = line.find('`', 3);
    listed.insert(line.substr(3, end - 3));
  }
  std::set<std::string> named;
  for (int s = 0; s < storage::kStrategies; ++s)
    named.insert(std::string(storage::strategy_name(static_cast<storage::Strategy>(s))));
  EXPECT_EQ(listed, named);
}

// Without a plan attached, reads record nothing and cost a null check.
TEST(Plans, AReadWithoutAPlanRecordsNothing) {
  Rng rng(3);
  const Leaf leaf = make_leaf({24, 10}, false, {5, 4}, 64, rng);
  storage::ReadContext ctx;
  const RegionVec whole = storage::full_region(leaf.node.test.shape());
  {
    const read::Job job(ctx);
    TestBuffer out(storage::region_nitems(whole.span()) * 4);
    Array(leaf.node.test).to_ndarray_buf(whole.span(), out.span(), ctx);
  }
  EXPECT_EQ(ctx.plan(), nullptr);
  EXPECT_EQ(ctx.counts().decoded_blocks, leaf.nblocks);
}

// Steps repeated chunk after chunk are one step, counted; nested reads are
// deeper than the read that asked for them.
TEST(Plans, RepeatedDecisionsAreOneStepAndNestedReadsAreDeeper) {
  storage::ReadPlan plan;
  Rng rng(5);
  const Leaf leaf = make_leaf({24, 10}, false, {5, 4}, 64, rng);
  const ArrayStorageAny& node = leaf.node.test;
  plan.note(*node.node(), storage::Strategy::ChunkWalk);
  {
    const auto nest = storage::ReadPlan::nest(&plan);
    for (int i = 0; i < 3; ++i)
      plan.note(*node.node(), storage::Strategy::OneCall, {.held = 10});
  }
  ASSERT_EQ(plan.steps().size(), 2u);
  EXPECT_EQ(plan.steps()[1].times, 3u);
  EXPECT_EQ(plan.steps()[1].depth, plan.steps()[0].depth + 1);
  EXPECT_EQ(plan.nodes().size(), 1u);
  const std::string text = plan.explain();
  EXPECT_NE(text.find("#0 Compact (24, 10) i32: one call x3 (holds 10 B)"), std::string::npos)
      << text;
}

// A tree that reads its input beside reductions of it along axes other than
// the first, broadcast back (a per-step normalisation `(a - mean) / std`, a
// per-row anomaly): each reduction is folded band by band of the input's
// block rows as the walk first asks for them, and the walk finds those blocks
// still decoded. Folded whole first, each reduction decoded every block once
// more than the walk. Through a cache that holds two blocks on its own, what
// it keeps beyond that is the plan's.
struct BesideCase {
  std::string name;
  U64s shape;
  bool f64;
  std::vector<std::uint32_t> block;
  U64s along;                   // the reduced axes
  std::uint64_t centre, scale;  // reduced()'s kinds: (a - centre(a)) / scale(a)
  U64s permuted = {};           // the root's axes, where it is read permuted
  friend void PrintTo(const BesideCase& c, std::ostream* os) { *os << c.name; }
};

class ReductionsBesideWalk : public testing::TestWithParam<BesideCase> {};

TEST_P(ReductionsBesideWalk, FoldedAsTheWalkReadsTheirBlocksEachDecodedAboutOnce) {
  const BesideCase& c = GetParam();
  Rng rng(13);
  const Leaf leaf = make_leaf(c.shape, c.f64, c.block, 512, rng);
  const Twin tree = both(leaf.node, [&](const ArrayStorageAny& a) {
    const auto back = [&](std::uint64_t kind) {
      ArrayStorageAny r = reduced(a, kind, c.along);
      for (auto axis : c.along)
        r = storage::make_any<InsertAxis>(r, axis);
      return storage::make_any<Broadcast>(r, shape_of(a));
    };
    const ArrayStorageAny root = apply_binary(ops::dispatch_table<"divide", 2>(),
                                              arith(1, a, back(c.centre)), back(c.scale));
    return c.permuted.empty() ? root : storage::make_any<PermuteAxes>(root, c.permuted);
  });
  storage::ReadContext ctx;
  const Explained e = explained_through_two_blocks(tree, leaf, 0, ctx);
  SCOPED_TRACE(e.plan.explain());
  EXPECT_TRUE(e.plan.took(storage::Strategy::OutputInBands));
  ASSERT_FALSE(e.plan.sources().empty());
  const storage::ReadPlan::Source& source = e.plan.sources().front();
  EXPECT_EQ(source.blocks, leaf.nblocks);
  EXPECT_GE(source.decoded, leaf.nblocks);
  // Each reduction folds each element once, in whatever order the walk asks.
  EXPECT_EQ(ctx.counts().folded_elements, 2 * product(c.shape));
  // The walk may read a band's first block before it asks for the band; a
  // permuted walk goes across the blocks.
  if (c.permuted.empty()) EXPECT_LE(source.decoded, leaf.nblocks + leaf.nblocks / 2);
}

INSTANTIATE_TEST_SUITE_P(
    Trees, ReductionsBesideWalk,
    testing::Values(
        BesideCase{"mean_std_f64_3d", {24, 10, 12}, true, {4, 5, 6}, {1, 2}, 3, 4},
        BesideCase{"mean_std_i32_rows", {30, 40}, false, {6, 16}, {1}, 3, 4},
        BesideCase{"sum_max_i32_4d_inner_axes", {15, 4, 6, 5}, false, {3, 4, 3, 5}, {1, 3}, 0, 1},
        BesideCase{"min_mean_f64_last_axis", {18, 6, 20}, true, {3, 6, 5}, {2}, 2, 3},
        BesideCase{
            "mean_std_f64_read_permuted", {24, 10, 12}, true, {4, 5, 6}, {1, 2}, 3, 4, {2, 0, 1}}),
    [](const testing::TestParamInfo<BesideCase>& info) { return info.param.name; });

// A reduction over another's result too large to keep (a maximum over time
// of a 2x2 binned mean): folded in one pass, in chunks of that result that
// each fold whole blocks of its input, so each block is decoded once and
// nothing is kept beside them. Read-size chunks of the result cut across
// those blocks, and the result went to a temporary file first.
struct NestedCase {
  std::string name;
  U64s shape;
  bool f64;
  std::vector<std::uint32_t> block;
  U64s binned;  // the reshape's shape, or empty for none
  U64s inner;   // the axes the inner reduction folds
  std::uint64_t inner_kind, outer_kind;
  U64s outer;  // the axes the outer one folds
  friend void PrintTo(const NestedCase& c, std::ostream* os) { *os << c.name; }
};

class NestedReductions : public testing::TestWithParam<NestedCase> {};

TEST_P(NestedReductions, FoldedInOnePassOverWholeBlocksOfTheInnerInput) {
  const NestedCase& c = GetParam();
  Rng rng(17);
  const Leaf leaf = make_leaf(c.shape, c.f64, c.block, 512, rng);
  std::uint64_t inner_bytes = 0;
  const Twin tree = both(leaf.node, [&](const ArrayStorageAny& a) {
    const ArrayStorageAny v = c.binned.empty() ? a : storage::make_any<Reshape>(a, c.binned);
    const ArrayStorageAny inner = reduced(v, c.inner_kind, c.inner);
    inner_bytes = product(shape_of(inner)) * inner.dtype().itemsize();
    return reduced(inner, c.outer_kind, c.outer);
  });
  storage::ReadContext ctx;
  // Half the inner result: it cannot be kept in memory.
  const Explained e = explained_through_two_blocks(tree, leaf, inner_bytes / 2, ctx);
  SCOPED_TRACE(e.plan.explain());
  EXPECT_TRUE(e.plan.took(storage::Strategy::OnePass));
  ASSERT_EQ(e.plan.sources().size(), 1u) << "no temporary";
  EXPECT_EQ(e.plan.sources().front().decoded, leaf.nblocks);
}

INSTANTIATE_TEST_SUITE_P(Trees, NestedReductions,
                         testing::Values(NestedCase{"max_over_time_of_binned_mean_i32",
                                                    {12, 16, 24},
                                                    false,
                                                    {4, 8, 6},
                                                    {12, 8, 2, 12, 2},
                                                    {2, 4},
                                                    3,
                                                    1,
                                                    {0}},
                                         NestedCase{"min_over_time_of_binned_max_f64",
                                                    {10, 24, 16},
                                                    true,
                                                    {5, 4, 8},
                                                    {10, 12, 2, 8, 2},
                                                    {2, 4},
                                                    1,
                                                    2,
                                                    {0}},
                                         NestedCase{"max_over_time_of_sum_along_the_last_i32",
                                                    {6, 10, 12, 4},
                                                    false,
                                                    {3, 5, 4, 4},
                                                    {},
                                                    {3},
                                                    0,
                                                    1,
                                                    {0}},
                                         NestedCase{"f64_sum_along_one_axis_of_a_mean",
                                                    {9, 14, 10, 3},
                                                    true,
                                                    {3, 7, 5, 3},
                                                    {},
                                                    {3},
                                                    3,
                                                    0,
                                                    {0}}),
                         [](const testing::TestParamInfo<NestedCase>& info) {
                           return info.param.name;
                         });

// A single reduction of one compressed array over any set of its axes, at
// any budget: the plan predicts the decodes per block of its fold before the
// first block is decoded, and the read keeps that promise, within a quarter,
// and near one decode per block. Over several axes of a float array (a
// (1500, 4, 48, 80) mean over axes 0 and 3), chunks of whole blocks and
// cells were cut into parts of blocks along the kept axes, each part
// decoding the same blocks again (4 to 16 per block), and no prediction was
// printed. Whole or in parts, at any budget, every kind gives the bits of
// one unplanned fold of the whole: a part scaled its chunks within its own
// smaller bound, so their extents on the reduced axes, and with them the
// fold order over several axes, differed from the whole's.
class SingleReductions : public testing::TestWithParam<std::uint64_t> {};

// Small integers as `dtype` (0: uint8, 1: int16, 2: float32, 3: float64);
// floats scaled by powers of ten, so that another order rounds otherwise.
ArrayStorageAny plain_of(std::uint64_t dtype, const U64s& shape, Rng& rng) {
  const std::vector<double> values = leaf_values(product(shape), rng);
  const auto as = [&]<class T>(T) {
    std::vector<T> v;
    for (double x : values) {
      const double scale =
          std::is_floating_point_v<T> ? std::pow(10.0, double(rng.below(7)) - 3) : 1.0;
      v.push_back(static_cast<T>((x + 20) * scale / (std::is_floating_point_v<T> ? 7 : 1)));
    }
    return plain_from(v, shape);
  };
  return dtype == 0   ? as(std::uint8_t{})
         : dtype == 1 ? as(std::int16_t{})
         : dtype == 2 ? as(float{})
                      : as(double{});
}

// Kinds 0 to 4 as reduced(); 5 a variance, 6 a product, 7 and 8 the index of
// the largest and smallest along the first axis of `along`.
ArrayStorageAny any_reduction(const ArrayStorageAny& a, std::uint64_t kind, const U64s& along) {
  namespace red = reduction;
  switch (kind) {
    case 5:
      return reduce(ops::dispatch_table<"var", 1, red::VarianceArgs>(), a,
                    red::VarianceArgs{along, 1.0});
    case 6:
      return reduce(ops::dispatch_table<"product", 1, red::AxesArgs>(), a, axes(along));
    case 7:
      return reduce(ops::dispatch_table<"argmax", 1, red::AxisArg>(), a, red::AxisArg{along[0]});
    case 8:
      return reduce(ops::dispatch_table<"argmin", 1, red::AxisArg>(), a, red::AxisArg{along[0]});
    default:
      return reduced(a, kind, along);
  }
}

TEST_P(SingleReductions, DecodeWhatTheirPlanPredicts) {
  const std::uint64_t budget = GetParam();
  std::uint64_t bound = 0;
  for (std::uint64_t seed = 0; seed < 60; ++seed) {
    Rng rng(seed * 7919 + budget);
    const std::size_t rank = 2 + rng.below(4);
    // Up to about 2^20 items: chunks of whole blocks pass a core's cache.
    const std::uint64_t most = std::uint64_t{1} << (10 + rng.below(11));
    U64s shape;
    std::vector<std::uint32_t> block;
    U64s along;
    std::uint64_t items = 1;
    for (std::size_t k = 0; k < rank; ++k) {
      const std::uint64_t room = std::max<std::uint64_t>(most / items, 1);
      const std::uint64_t room_per_axis = std::max<std::uint64_t>(
          static_cast<std::uint64_t>(std::pow(static_cast<double>(room), 1.0 / double(rank - k))),
          1);
      shape.push_back(1 + rng.below(2 * room_per_axis));
      items *= shape.back();
      block.push_back(static_cast<std::uint32_t>(1 + rng.below(shape.back())));
      if (rng.coin()) along.push_back(k);
    }
    if (along.empty()) along.push_back(rng.below(rank));
    const std::uint64_t dtype = rng.below(4);
    const std::uint64_t kind = rng.below(9);
    if (kind >= 7) along.resize(1);
    const Leaf leaf = leaf_of(plain_of(dtype, shape, rng), block, 64 << rng.below(10));
    const Twin tree =
        both(leaf.node, [&](const ArrayStorageAny& a) { return any_reduction(a, kind, along); });
    storage::ReadContext ctx;
    cache_two_blocks(ctx, leaf.node.test);
    storage::ReadPlan plan;
    const std::vector<std::byte> out = read_explained(tree.test, budget, plan, ctx);
    const std::string text = plan.explain();
    SCOPED_TRACE(testing::Message()
                 << "seed " << seed << " kind " << kind << " shape "
                 << testing::PrintToString(shape) << " blocks " << testing::PrintToString(block)
                 << " axes " << testing::PrintToString(along) << "\n"
                 << text);
    const U64s out_shape = shape_of(tree.test);
    const RegionVec whole = storage::full_region(out_shape);
    const std::vector<std::byte> folded = unplanned(tree.test, whole.span());
    ASSERT_EQ(out, folded);
    // A part of the output, planned or not, is that part of the whole.
    if (!out_shape.empty()) {
      RegionVec part = whole;
      for (auto& r : part) {
        r.start = rng.below(r.end);
        r.end = r.start + 1 + rng.below(r.end - r.start);
      }
      const std::vector<std::byte> expected =
          reference_region(folded, out_shape, tree.test.dtype().itemsize(), part.span());
      EXPECT_EQ(unplanned(tree.test, part.span()), expected) << "unplanned part";
      storage::ReadContext part_ctx;
      storage::ReadPlan part_plan;
      EXPECT_EQ(read_explained(tree.test, budget, part_plan, part_ctx, part.span()), expected)
          << "planned part";
    }
    std::optional<double> predicted;
    for (const storage::ReadPlan::Step& step : plan.steps()) {
      if (step.strategy == storage::Strategy::FoldInChunks && step.facts.decodes_per_block)
        predicted = std::max(predicted.value_or(0.0), *step.facts.decodes_per_block);
    }
    ASSERT_TRUE(predicted.has_value()) << "no prediction printed";
    ASSERT_FALSE(plan.sources().empty());
    const double actual =
        static_cast<double>(plan.sources().front().decoded) / static_cast<double>(leaf.nblocks);
    // Folded once, or in one pass over bands of its rows, a read keeps its
    // prediction; a plan that predicts more than the bound (bands of state
    // across taller blocks, cells across blocks, past what the budget keeps)
    // says so before it reads. A result read in chunks, each folded alone
    // (a state larger than the budget leaves for one row), folds again per
    // chunk, which no prediction covers yet.
    if (!plan.took(storage::Strategy::ChunkWalk)) {
      EXPECT_LE(actual, *predicted * 1.25);
      if (*predicted <= 2.0) EXPECT_LE(actual, 2.0);
      ++bound;
    }
    EXPECT_LE(plan.peak_held(), plan.budget());
  }
  // Most reads fold once, whatever the budget.
  EXPECT_GE(bound, 50u);
}

INSTANTIATE_TEST_SUITE_P(Budgets, SingleReductions,
                         testing::Values(std::uint64_t{4} << 10, std::uint64_t{64} << 10,
                                         std::uint64_t{1} << 20, std::uint64_t{16} << 20, 0),
                         [](const testing::TestParamInfo<std::uint64_t>& info) {
                           return info.param == 0 ? std::string("default")
                                                  : std::to_string(info.param >> 10) + "KiB";
                         });

// A prediction is a promise: binning by reshape (block means of k x k cells,
// bins along time too) decodes each source block no more than the plan said
// before the read, at every budget from a few KiB to the default, through a
// cache that holds two blocks of its own: the regime a long movie reaches at
// the default budget. The plan must say something, and the read keep to it
// within a quarter.
struct BinCase {
  std::string name;
  U64s shape;
  std::vector<std::uint32_t> block;
  U64s binned;                        // the reshape's shape
  U64s axes;                          // the bins' axes
  std::optional<DtypeScalarKind> as;  // cast of the leaf first
  bool f64;
  std::uint64_t kind;
  friend void PrintTo(const BinCase& c, std::ostream* os) { *os << c.name; }
};

class Binning : public testing::TestWithParam<std::tuple<BinCase, std::uint64_t>> {};

TEST_P(Binning, DecodesNoMoreThanThePlanPredicted) {
  const auto& [c, budget] = GetParam();
  Rng rng(23);
  const Leaf leaf = make_leaf(c.shape, c.f64, c.block, 2048, rng);
  const Twin tree = both(leaf.node, [&c = c](const ArrayStorageAny& a) {
    const ArrayStorageAny typed = c.as ? *ops::cast::cast_to(a, Dtype::scalar(*c.as)) : a;
    return reduced(storage::make_any<Reshape>(typed, c.binned), c.kind, c.axes);
  });
  storage::ReadContext ctx;
  const Explained e = explained_through_two_blocks(tree, leaf, budget, ctx);
  SCOPED_TRACE(e.plan.explain());
  std::optional<double> predicted;
  for (const storage::ReadPlan::Step& step : e.plan.steps()) {
    if (step.facts.decodes_per_block)
      predicted = std::max(predicted.value_or(0), *step.facts.decodes_per_block);
  }
  ASSERT_TRUE(predicted.has_value()) << "the plan predicted nothing";
  ASSERT_FALSE(e.plan.sources().empty());
  const storage::ReadPlan::Source& source = e.plan.sources().front();
  EXPECT_EQ(source.blocks, leaf.nblocks);
  const double actual = static_cast<double>(source.decoded) / static_cast<double>(source.blocks);
  EXPECT_LE(actual, 1.25 * std::max(*predicted, 1.0));
}

const std::uint64_t kBinBudgets[] = {4096, 64 << 10, 1 << 20, 0};

INSTANTIATE_TEST_SUITE_P(
    Reshapes, Binning,
    testing::Combine(testing::Values(BinCase{"mean_2x2_deep_blocks_f64",
                                             {40, 32, 48},
                                             {10, 16, 16},
                                             {40, 16, 2, 24, 2},
                                             {2, 4},
                                             {},
                                             true,
                                             3},
                                     BinCase{"mean_2x2_deep_blocks_u16",
                                             {40, 32, 48},
                                             {10, 16, 16},
                                             {40, 16, 2, 24, 2},
                                             {2, 4},
                                             DtypeScalarKind::U16,
                                             false,
                                             3},
                                     BinCase{"sum_3x3_square_blocks_u8",
                                             {36, 36, 36},
                                             {12, 12, 12},
                                             {36, 12, 3, 12, 3},
                                             {2, 4},
                                             DtypeScalarKind::U8,
                                             false,
                                             0},
                                     BinCase{"max_2x2_row_blocks_f32",
                                             {24, 32, 64},
                                             {1, 32, 64},
                                             {24, 16, 2, 32, 2},
                                             {2, 4},
                                             DtypeScalarKind::F32,
                                             true,
                                             1},
                                     BinCase{"std_4x4_odd_blocks_i32",
                                             {30, 32, 32},
                                             {7, 12, 20},
                                             {30, 8, 4, 8, 4},
                                             {2, 4},
                                             {},
                                             false,
                                             4},
                                     BinCase{"mean_2x2x2_time_too_f32",
                                             {32, 32, 32},
                                             {8, 16, 8},
                                             {16, 2, 16, 2, 16, 2},
                                             {1, 3, 5},
                                             DtypeScalarKind::F32,
                                             true,
                                             3}),
                     testing::ValuesIn(kBinBudgets)),
    [](const testing::TestParamInfo<std::tuple<BinCase, std::uint64_t>>& info) {
      return std::get<0>(info.param).name + "_budget_" + std::to_string(std::get<1>(info.param));
    });

}  // namespace
