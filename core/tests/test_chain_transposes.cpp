// A chain with a transpose between its steps (`x = (x * 0.99 + y).T` in a
// loop, `x = y + x.T * 0.99` with the transpose on the later operand, or a
// permutation of three axes) read into memory: the values of the
// same tree over plain leaves, the ledger's peak within the budget, and what
// the read holds and decodes, which do not grow with the chain's depth. Each
// transpose decoded whole used to read the level below whole inside its own
// read: a copy per level held at once, off the ledger, and the other
// operand decoded once per level.
#include <cstdint>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "random_trees.hpp"

using namespace nuv;
using namespace nuv::test;
using namespace nuv::test::trees;

namespace {

struct ChainShape {
  std::string name;
  U64s shape;
  bool f64;
  std::vector<std::uint32_t> block;
  U64s order;  // the permutation between two steps
  // The chain in the later operand: y + permute(x) * 1, or with a step on
  // each side, y * 1 + permute(x) * 1.
  enum class Later { No, Leaf, Step } later = Later::No;
  friend void PrintTo(const ChainShape& c, std::ostream* os) { *os << c.name; }
};

// `levels` steps of x = permute(x * 1 + y), or x = y + permute(x) * 1, over
// compressed leaves (a y of each shape the permutation passes through), and
// the same over plain ones.
Twin chain(const ChainShape& c, int levels, std::vector<Leaf>& leaves) {
  Rng rng(11);
  leaves.push_back(make_leaf(c.shape, c.f64, c.block, 1024, rng));
  Twin x = leaves.back().node;
  std::vector<Twin> ys;
  U64s shape = c.shape;
  for (std::size_t k = 0; k < c.order.size(); ++k) {
    std::vector<std::uint32_t> block(shape.size());
    for (std::size_t i = 0; i < shape.size(); ++i)
      block[i] = c.block[(i + k) % c.block.size()];
    leaves.push_back(make_leaf(shape, c.f64, block, 1024, rng));
    ys.push_back(leaves.back().node);
    U64s next(shape.size());
    for (std::size_t i = 0; i < shape.size(); ++i)
      next[i] = shape[c.order[i]];
    shape = next;
    if (shape == c.shape) break;
  }
  for (int level = 0; level < levels; ++level) {
    const bool later = c.later != ChainShape::Later::No;
    const Twin& y = ys[static_cast<std::size_t>(level + (later ? 1 : 0)) % ys.size()];
    x = both(x, y, [&](const ArrayStorageAny& a, const ArrayStorageAny& b) {
      if (later) {
        const ArrayStorageAny moved = storage::make_any<PermuteAxes>(a, c.order);
        const ArrayStorageAny other =
            c.later == ChainShape::Later::Step ? arith(2, b, constant_like(b, 1)) : b;
        return arith(0, other, arith(2, moved, constant_like(moved, 1)));
      }
      const ArrayStorageAny step = arith(0, arith(2, a, constant_like(a, 1)), b);
      return storage::make_any<PermuteAxes>(step, c.order);
    });
  }
  return x;
}

struct ChainRead {
  std::vector<std::byte> out;
  storage::ReadPlan plan;
  std::uint64_t scratch = 0;  // bytes of the buffers the read held at once
  std::uint64_t decoded = 0;
};

ChainRead read_chain(const ArrayStorageAny& node, std::uint64_t budget) {
  ChainRead r;
  storage::ReadContext ctx;
  r.out = read_explained(node, budget, r.plan, ctx);
  // The pool keeps every buffer it lent: as many as were lent at once.
  const auto lent = [&](std::uint64_t alignment) {
    const std::vector<std::uint64_t> held = ctx.pool().free_capacities(alignment);
    return std::accumulate(held.begin(), held.end(), std::uint64_t{0});
  };
  r.scratch = lent(8);
  for (std::uint64_t alignment : ctx.pool().served_alignments())
    r.scratch += lent(alignment);
  r.decoded = ctx.counts().decoded_blocks;
  return r;
}

class ChainTransposes : public testing::TestWithParam<ChainShape> {};

TEST_P(ChainTransposes, HoldAndDecodeNoMoreAtDepth) {
  const ChainShape& c = GetParam();
  const std::uint64_t bytes = product(c.shape) * (c.f64 ? 8 : 4);
  // The default budget, and one that holds a few copies of the array at most.
  for (const std::uint64_t budget : {std::uint64_t{0}, 4 * bytes}) {
    std::vector<ChainRead> reads;
    std::uint64_t blocks = 0;
    for (const int levels : {12, 48}) {
      SCOPED_TRACE(testing::Message() << levels << " levels, budget " << budget);
      std::vector<Leaf> leaves;
      const Twin tree = chain(c, levels, leaves);
      reads.push_back(read_chain(tree.test, budget));
      const ChainRead& r = reads.back();
      SCOPED_TRACE(r.plan.explain());
      EXPECT_EQ(r.out, unplanned(tree.plain, storage::full_region(tree.plain.shape()).span()));
      EXPECT_LE(r.plan.peak_held(), r.plan.budget());
      blocks = 0;
      for (const Leaf& leaf : leaves)
        blocks += leaf.nblocks;
    }
    const ChainRead &shallow = reads[0], &deep = reads[1];
    // Four times the levels: not a copy of the array more, nor a decode.
    EXPECT_LT(deep.scratch, shallow.scratch + bytes);
    EXPECT_LE(deep.plan.peak_held(), shallow.plan.peak_held() + bytes);
    EXPECT_LE(deep.decoded, 3 * blocks);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ChainTransposes,
    testing::Values(ChainShape{"SquareF64", {96, 96}, true, {16, 96}, {1, 0}},
                    ChainShape{"WideI32RowBlocks", {40, 140}, false, {8, 32}, {1, 0}},
                    ChainShape{"PermutedThreeAxesF64", {12, 20, 16}, true, {4, 5, 16}, {1, 2, 0}},
                    ChainShape{"LaterOperandF64", {64, 80}, true, {16, 80}, {1, 0},
                               ChainShape::Later::Leaf},
                    ChainShape{"LaterOperandI32ThreeAxes", {10, 24, 12}, false, {5, 8, 12},
                               {1, 2, 0}, ChainShape::Later::Leaf},
                    ChainShape{"LaterOfTwoStepsI32", {48, 72}, false, {48, 8}, {1, 0},
                               ChainShape::Later::Step}),
    [](const testing::TestParamInfo<ChainShape>& info) { return info.param.name; });

}  // namespace
