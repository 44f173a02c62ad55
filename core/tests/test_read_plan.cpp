// The plan a read records: the strategy each kind of tree takes, at the
// default budget and past it, with the decodes per source it did and the
// peak its ledger held.
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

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

// Reads all of `node` in one job with a plan attached.
Explained explained_read(const ArrayStorageAny& node, std::uint64_t budget) {
  Explained e;
  storage::ReadContext ctx;
  e.out = read_explained(node, budget, e.plan, ctx);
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
  const Explained e = explained_read(tree.test, c.budget);
  const std::string text = e.plan.explain();
  SCOPED_TRACE(text);
  EXPECT_EQ(e.out, unplanned(tree.plain, storage::full_region(tree.plain.shape()).span()));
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
    const storage::ReadPlan::Nest nest(&plan);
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

}  // namespace
