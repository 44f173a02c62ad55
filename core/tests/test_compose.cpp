// Random compositions: views over compressed leaves with odd blocks,
// element-wise operations and casts between them, nested reductions,
// reductions and reshapes above them. Read whole, as a region and compacted,
// each gives the bits of the same tree over plain copies read unplanned, and
// a read decodes every source block about twice at most (the planning
// rule's kMostDecodesPerBlock), times the passes
// the tree makes over its leaves (a leaf read twice, or tiled along a read
// axis, is read that many times more). The rewrite itself is checked on the
// forms it produces.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nuv/array.hpp"
#include "nuv/ops/cast.hpp"
#include "nuv/ops/registry.hpp"
#include "nuv/ops/shape_ops/broadcast.hpp"
#include "nuv/ops/shape_ops/concatenate.hpp"
#include "nuv/ops/shape_ops/flip.hpp"
#include "nuv/ops/shape_ops/insert_axis.hpp"
#include "nuv/ops/shape_ops/permute_axes.hpp"
#include "nuv/ops/shape_ops/remove_axis.hpp"
#include "nuv/ops/shape_ops/repeat.hpp"
#include "nuv/ops/shape_ops/reshape.hpp"
#include "nuv/ops/shape_ops/roll.hpp"
#include "nuv/ops/shape_ops/slice.hpp"
#include "nuv/ops/shape_ops/stack.hpp"
#include "nuv/ops/shape_ops/tile.hpp"
#include "nuv/read/compose.hpp"
#include "nuv/storage/index_map.hpp"
#include "nuv/util/interrupt.hpp"
#include "random_trees.hpp"
#include "reduction_fixtures.hpp"

using namespace nuv;
using namespace nuv::test;
using namespace nuv::test::trees;
using namespace nuv::ops::shape_ops;
using U64s = std::vector<std::uint64_t>;

namespace {

class Compositions : public testing::TestWithParam<std::uint64_t> {};

TEST_P(Compositions, ReadAsTheirPlainTwinsWithBoundedDecodes) {
  for (std::uint64_t round = 0; round < 12; ++round) {
    Rng rng(GetParam() * 1000 + round);
    std::vector<Leaf> leaves;
    const Tree tree = random_tree(rng, leaves);
    SCOPED_TRACE(tree.text);
    const ArrayStorageAny& test = tree.node.test;
    const auto bound = static_cast<std::uint64_t>(
        read::kMostDecodesPerBlock * static_cast<double>(tree.passes * leaves[0].nblocks));
    const std::uint64_t itemsize = test.dtype().itemsize();

    const RegionVec whole = storage::full_region(test.shape());
    const std::vector<std::byte> want = unplanned(tree.node.plain, whole.span());
    {
      storage::ReadContext ctx;
      cache_two_blocks(ctx, leaves[0].node.test);
      TestBuffer out(want.size());
      {
        const read::Job job(ctx);
        Array(test).to_ndarray_buf(whole.span(), out.span(), ctx);
        EXPECT_LE(job.ledger().peak(), job.memory_budget()) << "whole read";
      }
      EXPECT_EQ(out.bytes(), want) << "whole read";
      if (tree.covered) EXPECT_LE(ctx.counts().decoded_blocks, bound) << "whole read";
    }
    {
      RegionVec region;
      for (auto e : test.shape()) {
        const std::uint64_t start = rng.below(e);
        region.push_back({start, start + 1 + rng.below(e - start)});
      }
      storage::ReadContext ctx;
      cache_two_blocks(ctx, leaves[0].node.test);
      TestBuffer out(storage::region_nitems(region.span()) * itemsize);
      {
        const read::Job job(ctx);
        Array(test).to_ndarray_buf(region.span(), out.span(), ctx);
        EXPECT_LE(job.ledger().peak(), job.memory_budget()) << "region read";
      }
      EXPECT_EQ(out.bytes(), reference_region(want, test.shape(), itemsize, region.span()))
          << "region " << storage::region_text(region.span());
      if (tree.covered) {
        EXPECT_LE(ctx.counts().decoded_blocks, bound) << "region read";
      }
    }
    {
      storage::ReadContext ctx;
      cache_two_blocks(ctx, leaves[0].node.test);
      std::optional<ArrayStorageAny> compacted;
      {
        const read::Job job(ctx);
        storage::ArrayParams params;
        compacted = Array(test).compact_with(params, ctx).storage();
        EXPECT_LE(job.ledger().peak(), job.memory_budget()) << "compaction";
      }
      EXPECT_EQ(unplanned(*compacted, whole.span()), want) << "compacted";
      if (tree.covered) EXPECT_LE(ctx.counts().decoded_blocks, bound) << "compaction";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, Compositions, testing::Range<std::uint64_t>(0, 40));
// Trees that stack 6 to 12 slices of two leaves (each block under several
// slices), where the seeds above have none.
INSTANTIATE_TEST_SUITE_P(Stacks, Compositions, testing::Values<std::uint64_t>(45, 49, 64, 69));
// Trees that read one source through the parts of a view (a stack of
// slices of a tile, lifted part by part), a reduction in the runs of a
// reshape above it whose every part folds all of its input, and a maximum
// asked for parts in different chunk orders.
INSTANTIATE_TEST_SUITE_P(Parts, Compositions, testing::Values<std::uint64_t>(144, 314, 632));
// Trees whose leading axes are merged above, read whole, as a region (a
// column across the merged rows among them) or compacted.
INSTANTIATE_TEST_SUITE_P(Merged, Compositions,
                         testing::Values<std::uint64_t>(44, 74, 85, 100, 138, 224, 283, 285, 297,
                                                        320, 359, 367, 384));
// A tile of a reshape lifted over a cast and a constant, to stop under an
// operation with another leaf: kept lifted, the reader reads its source once.
INSTANTIATE_TEST_SUITE_P(Lifts, Compositions, testing::Values<std::uint64_t>(2219));
// A read that stages a view once within the read that writes another stage
// staged again without end: tens of thousands of nested reads of a tree of
// a few nodes, two minutes, then a refusal as too deep.
INSTANTIATE_TEST_SUITE_P(Staging, Compositions, testing::Values<std::uint64_t>(1049));
// Reads that come back to the blocks of the chunk before: a stack of slices
// of one block row walked part by part under a reshape, blocks read whole
// by one chunk and in part by the next, and parts of a reduction's output
// folded alone after the job kept the whole of it.
INSTANTIATE_TEST_SUITE_P(Returns, Compositions, testing::Values<std::uint64_t>(1194, 2574, 7102));
// A region small enough for one read, of element-wise steps over a reshape
// of halves swapped: its blocks are counted through the views above the
// steps, not cut off as a leaf of its own eight levels down.
INSTANTIATE_TEST_SUITE_P(Small, Compositions, testing::Values<std::uint64_t>(11800));
// A region of a reduction over a stack of slices, its result flattened: the
// reshape reads the reduction's result part by part, and the blocks each
// part folds stay decoded for the next.
INSTANTIATE_TEST_SUITE_P(FoldedParts, Compositions, testing::Values<std::uint64_t>(10270, 10515));
// A sum along two axes of a 3-part stack, times 3, read and compacted in
// chunks smaller than the result: each chunk asks the sum for its part once,
// and the blocks each part folds are predicted and kept decoded for the next.
INSTANTIATE_TEST_SUITE_P(ScaledParts, Compositions,
                         testing::Values<std::uint64_t>(769, 6021, 9649));

// What a walk decodes under a node: a view of a reduction's result (a
// climatology broadcast over the anomaly it is taken from) decodes nothing of
// its own, so no walk of it is predicted; a view of an array in memory does.
TEST(DecodesBlocks, UnderViewsAndStepsDownToCompressedLeaves) {
  Rng rng(3);
  const Leaf leaf = make_leaf({24, 5, 6}, true, {5, 3, 4}, 256, rng);
  const ArrayStorageAny& x = leaf.node.test;
  const ArrayStorageAny r4 = storage::make_any<Reshape>(x, U64s{4, 6, 5, 6});
  const ArrayStorageAny clim = storage::make_any<Broadcast>(
      storage::make_any<InsertAxis>(reduced(r4, 3, {0}), std::uint64_t{0}), U64s{4, 6, 5, 6});
  EXPECT_TRUE(read::decodes_blocks(x));
  EXPECT_TRUE(read::decodes_blocks(r4));
  EXPECT_FALSE(read::decodes_blocks(clim));
  EXPECT_FALSE(read::decodes_blocks(storage::make_any<Reshape>(clim, U64s{24, 5, 6})));
  EXPECT_TRUE(read::decodes_blocks(arith(1, r4, clim)));
  EXPECT_FALSE(read::decodes_blocks(arith(2, clim, constant_like(clim, 3))));
  // The reduction read itself folds its input; an array in memory is read
  // as a leaf of its own.
  EXPECT_TRUE(read::decodes_blocks(reduced(r4, 3, {0})));
  EXPECT_TRUE(read::decodes_blocks(storage::make_any<Broadcast>(
      storage::make_any<InsertAxis>(leaf.node.plain, std::uint64_t{0}), U64s{2, 24, 5, 6})));
}

// Views and steps over arrays in memory alone decode nothing a stage could
// save; anything that reaches a compressed leaf or folds on its own does.
TEST(StandsOnMemory, ArraysInMemoryAndViewsOverThemAlone) {
  Rng rng(4);
  const Leaf leaf = make_leaf({24, 5, 6}, true, {5, 3, 4}, 256, rng);
  const ArrayStorageAny& plain = leaf.node.plain;
  const ArrayStorageAny spread = storage::make_any<Broadcast>(
      storage::make_any<InsertAxis>(plain, std::uint64_t{0}), U64s{2, 24, 5, 6});
  EXPECT_TRUE(storage::stands_on_memory(plain));
  EXPECT_TRUE(storage::stands_on_memory(spread));
  EXPECT_TRUE(storage::stands_on_memory(arith(2, spread, constant_like(spread, 3))));
  EXPECT_TRUE(storage::stands_on_memory(storage::make_any<Reshape>(plain, U64s{4, 6, 5, 6})));
  EXPECT_FALSE(storage::stands_on_memory(leaf.node.test));
  EXPECT_FALSE(storage::stands_on_memory(storage::make_any<Broadcast>(
      storage::make_any<InsertAxis>(leaf.node.test, std::uint64_t{0}), U64s{2, 24, 5, 6})));
  EXPECT_FALSE(storage::stands_on_memory(arith(1, leaf.node.test, plain)));
  EXPECT_FALSE(storage::stands_on_memory(reduced(plain, 3, {0})));
  // Exact at any depth, alone or with the answers a job keeps across asks.
  ArrayStorageAny chain = plain, over_leaf = leaf.node.test;
  for (int i = 0; i < 300; ++i) {
    chain = arith(2, chain, constant_like(chain, 1));
    over_leaf = arith(2, over_leaf, i % 2 == 0 ? plain : constant_like(plain, 1));
  }
  EXPECT_TRUE(storage::stands_on_memory(chain));
  EXPECT_FALSE(storage::stands_on_memory(over_leaf));
  storage::KnownStands known;
  EXPECT_TRUE(storage::stands_on_memory(chain, known));
  EXPECT_FALSE(storage::stands_on_memory(over_leaf, known));
  EXPECT_TRUE(storage::stands_on_memory(arith(1, chain, plain), known));
  EXPECT_FALSE(storage::stands_on_memory(arith(1, chain, over_leaf), known));
  EXPECT_FALSE(storage::stands_on_memory(reduced(chain, 3, {0}), known));
}

// The questions asked of a node's tree follow a bounded number of nodes, a
// step and the leaf beside it two more a level: within the bound they see
// the whole tree, one level past it they answer as for a tree they cannot
// follow (no leaves read in place, no reshape near).
struct FollowCase {
  int levels;
  bool leaves_found;  // leaves_read_in_place, over the leaf (256 nodes)
  bool reshape_near;  // reads_through_reshape, over a reshape of it (32 nodes)
};
class FollowedNodes : public testing::TestWithParam<FollowCase> {};

TEST_P(FollowedNodes, AsFarAsTheBoundOnly) {
  const FollowCase& c = GetParam();
  Rng rng(5);
  const Leaf leaf = make_leaf({24, 5, 6}, true, {5, 3, 4}, 256, rng);
  const ArrayStorageAny& x = leaf.node.test;
  ArrayStorageAny over_leaf = x, over_reshape = storage::make_any<Reshape>(x, U64s{4, 6, 5, 6});
  const ArrayStorageAny beside = storage::make_any<Reshape>(x, U64s{4, 6, 5, 6});
  for (int i = 0; i < c.levels; ++i) {
    over_leaf = arith(2, over_leaf, x);
    over_reshape = arith(2, over_reshape, constant_like(beside, 1));
  }
  const auto leaves = storage::leaves_read_in_place(over_leaf);
  ASSERT_EQ(leaves.has_value(), c.leaves_found);
  if (leaves) EXPECT_EQ(leaves->size(), static_cast<std::size_t>(c.levels) + 1);
  EXPECT_EQ(storage::reads_through_reshape(over_reshape), c.reshape_near);
}

INSTANTIATE_TEST_SUITE_P(Levels, FollowedNodes,
                         testing::Values(FollowCase{0, true, true}, FollowCase{15, true, true},
                                         FollowCase{16, true, false}, FollowCase{127, true, false},
                                         FollowCase{128, false, false}));

// A reduction read in parts folds, for each, the blocks of its input under
// the part: what the walk predicts and keeps decoded, not the output's own
// blocks. Here every part of 4 rows folds the 8 blocks of its row band, one
// per step, through an anomaly from an array in memory.
TEST(PredictedDecodes, AReductionsPartsDecodeTheBlocksTheyFold) {
  Rng rng(5);
  const Leaf leaf = make_leaf({8, 12, 10}, true, {1, 4, 10}, 256, rng);
  const ArrayStorageAny spread = storage::make_any<Broadcast>(
      storage::make_any<InsertAxis>(plain_from(std::vector<double>(12 * 10, 1.5), U64s{12, 10}),
                                    std::uint64_t{0}),
      U64s{8, 12, 10});
  for (std::uint64_t kind = 0; kind < 4; ++kind) {
    const ArrayStorageAny node = reduced(arith(1, leaf.node.test, spread), kind, {0});
    const RegionVec whole = storage::full_region(node.shape());
    const std::uint64_t rows[] = {4, 10};
    const auto decodes = read::predicted_decodes(node, whole.span(), rows, {}, true);
    ASSERT_TRUE(decodes.has_value());
    // The array in memory counts as a leaf of its own beside them.
    const std::uint64_t block_bytes = 4 * 10 * sizeof(double);
    EXPECT_EQ(decodes->per_block, 1.0);
    EXPECT_GE(decodes->two_chunks, 16 * block_bytes);
    EXPECT_GE(decodes->once, 8 * block_bytes);
  }
}

// A walk whose chunks cut each block in two along a kept axis: walked along
// the reduced axis first, it comes back to each block after a sweep of the
// blocks below it; in groups of a block's pieces, right after. Groups laid
// from the origin hold pieces laid from their own start, as the walk takes
// them (blocks of 6 in pieces of 4 and 2), and are counted once each.
TEST(PredictedDecodes, AWalkInGroupsOfABlocksPiecesDecodesItOnce) {
  Rng rng(7);
  const Leaf leaf = make_leaf({12, 12, 8}, true, {3, 6, 8}, 256, rng);
  const RegionVec whole = storage::full_region(leaf.node.test.shape());
  const std::uint64_t chunk[] = {3, 4, 8};
  const std::uint64_t reduced_first[] = {0, 1, 2};
  const std::uint64_t kept_first[] = {1, 2, 0};
  const auto across =
      read::predicted_decodes(leaf.node.test, whole.span(), chunk, kept_first, true);
  ASSERT_TRUE(across.has_value());
  EXPECT_EQ(across->per_block, 2.0);
  // Kept groups outer (one group spans the reduced axis), and reduced cells
  // outer, each with its groups of kept pieces.
  for (const std::uint64_t rows : {12, 3}) {
    const std::uint64_t group[] = {rows, 6, 8};
    const auto grouped =
        read::predicted_decodes(leaf.node.test, whole.span(), chunk, reduced_first, true, group);
    ASSERT_TRUE(grouped.has_value());
    EXPECT_EQ(grouped->per_block, 1.0);
  }
  EXPECT_EQ(storage::chunks_along({0, 12}, 6, 4), 4u);
  EXPECT_EQ(storage::chunks_along({5, 12}, 6, 4), 3u);
}

// A run of months of every year in a (years, 12, y, x) reshape of a stack of
// months touches the blocks under those months only, not every block
// between the years: counted exactly where blocks hold whole runs of months
// that the years keep in step (the block extent divides 12), and never below
// the exact count otherwise. So too where the stack is joined or stacked
// from parts (a year and a month each map to one of them), and under an
// element-wise step.
TEST(DecodedBytes, MonthsOfEveryYearCountTheBlocksUnderThem) {
  const U64s shape{48, 4, 8};
  for (const std::uint32_t per_block : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 12u}) {
    Rng rng(per_block);
    const Leaf leaf = make_leaf(shape, true, {per_block, 2, 8}, 4096, rng);
    // Joined from 2, 3 or 4 parts, stacked from its 48 months, or (0) rolled
    // by a year.
    for (const std::uint64_t parts : {1u, 2u, 3u, 4u, 48u, 0u}) {
      std::vector<ArrayStorageAny> pieces;
      for (std::uint64_t i = 0; i < parts; ++i) {
        const ArrayStorageAny piece = cut(leaf.node.test, 0, i * 48 / parts, (i + 1) * 48 / parts);
        pieces.push_back(parts == 48 ? storage::make_any<RemoveAxis>(piece, U64s{0}) : piece);
      }
      const ArrayStorageAny stack =
          parts == 0    ? storage::make_any<Roll>(leaf.node.test, std::int64_t{12}, 0)
          : parts == 1  ? leaf.node.test
          : parts == 48 ? storage::make_any<Stack>(pieces, 0)
                        : storage::make_any<Concatenate>(pieces, 0);
      const ArrayStorageAny r4 = storage::make_any<Reshape>(stack, U64s{4, 12, 4, 8});
      // A block across two parts counts once for each.
      const bool in_step = 12 % per_block == 0 && (parts == 0 || (48 / parts) % per_block == 0);
      for (const IndexRange months : {IndexRange{0, 1}, IndexRange{2, 5}, IndexRange{5, 12}}) {
        std::set<std::uint64_t> blocks;
        for (std::uint64_t year = 0; year < 4; ++year)
          for (std::uint64_t m = months.start; m < months.end; ++m)
            blocks.insert((12 * year + m) / per_block);
        const std::uint64_t exact = blocks.size() * per_block * 2 * 8 * sizeof(double) * 2;
        const IndexRange ranges[] = {{0, 4}, months, {0, 4}, {0, 8}};
        // The view itself, and an element-wise step over it.
        for (const ArrayStorageAny& node : {r4, arith(2, r4, constant_like(r4, 2))}) {
          const std::optional<std::uint64_t> bytes = read::decoded_bytes_under(node, ranges);
          ASSERT_TRUE(bytes.has_value()) << parts << " parts";
          if (in_step) {
            EXPECT_EQ(*bytes, exact) << per_block << " months per block, " << parts << " parts";
          } else {
            EXPECT_GE(*bytes, exact) << per_block << " months per block, " << parts << " parts";
          }
        }
      }
    }
  }
}

// A reduction whose result a view only moves (a transpose) is asked for
// each part once, and each part folds the input under it: a walk of the
// transposed result cuts across the input's blocks, which must still be
// decoded about once each, whether the result fits the budget or not.
struct MovedFold {
  std::uint64_t budget;   // 0: the default
  std::uint64_t kind;     // of reduced()
  bool times_two;         // an element-wise root over the transpose
  bool reshaped = false;  // the input a reshape of a 3-d leaf
  bool nested = false;    // the spread the input's own mean along its first axis
};

class MovedFolds : public testing::TestWithParam<MovedFold> {};

TEST_P(MovedFolds, DecodeTheirInputAboutOnce) {
  const MovedFold& c = GetParam();
  Rng rng(11);
  // The reshaped leaf's blocks are thinner: its parts past the budget come
  // back from the temporary, each decoding a block of that too.
  constexpr std::uint64_t x = 256;
  const Leaf leaf = c.reshaped ? make_leaf({24, 96, x}, true, {1, 16, x}, 4096, rng)
                               : make_leaf({6, 4, 96, x}, true, {1, 1, 32, x}, 4096, rng);
  const auto input = [&](const ArrayStorageAny& a) {
    return c.reshaped ? storage::make_any<Reshape>(a, U64s{6, 4, 96, x}) : a;
  };
  const auto tree = [&](const ArrayStorageAny& input) {
    const ArrayStorageAny spread = storage::make_any<Broadcast>(
        storage::make_any<InsertAxis>(
            c.nested ? reduced(input, 3, {0})
                     : plain_from(std::vector<double>(4 * 96 * x, 2.0), U64s{4, 96, x}),
            std::uint64_t{0}),
        U64s{6, 4, 96, x});
    const ArrayStorageAny moved = storage::make_any<PermuteAxes>(
        reduced(arith(1, input, spread), c.kind, {0}), U64s{2, 1, 0});
    return c.times_two ? arith(2, moved, constant_like(moved, 2)) : moved;
  };
  const ArrayStorageAny test = tree(input(leaf.node.test));
  const RegionVec whole = storage::full_region(test.shape());
  const std::vector<std::byte> want = unplanned(tree(input(leaf.node.plain)), whole.span());
  // A nested mean reads the leaf once more. Past the budget it is kept in a
  // temporary, which the broadcast reads once per year: the cache holds it,
  // so that what is counted is the leaf's decodes.
  const auto bound = static_cast<std::uint64_t>(
      read::kMostDecodesPerBlock * static_cast<double>((c.nested ? 2 : 1) * leaf.nblocks));
  const std::uint64_t mean_bytes = c.nested ? 4 * 96 * x * sizeof(double) : 0;
  {
    storage::ReadContext ctx;
    cache_two_blocks(ctx, leaf.node.test, mean_bytes);
    TestBuffer out(want.size());
    {
      read::Job job(ctx);
      if (c.budget != 0) job.set_memory_budget(c.budget);
      Array(test).to_ndarray_buf(whole.span(), out.span(), ctx);
    }
    EXPECT_EQ(out.bytes(), want) << "whole read";
    EXPECT_LE(ctx.counts().decoded_blocks, bound) << "whole read";
  }
  storage::ReadContext ctx;
  cache_two_blocks(ctx, leaf.node.test, mean_bytes);
  std::optional<ArrayStorageAny> compacted;
  {
    read::Job job(ctx);
    if (c.budget != 0) job.set_memory_budget(c.budget);
    compacted = Array(test).compact_with(storage::ArrayParams{}, ctx).storage();
  }
  EXPECT_EQ(unplanned(*compacted, whole.span()), want) << "compaction";
  EXPECT_LE(ctx.counts().decoded_blocks, bound) << "compaction";
}

// Results past the budget (folded once into a temporary) and, as guards,
// results within it; sums, maxima, means and standard deviations (whose
// moments pass the budget before their output does); the input a leaf or a
// reshape of one; the spread an array in memory or the input's own mean (a
// nested reduction); the transpose read as the root and as an element-wise
// root's operand.
INSTANTIATE_TEST_SUITE_P(Cases, MovedFolds,
                         testing::Values(MovedFold{0, 0, false}, MovedFold{0, 1, true},
                                         MovedFold{0, 3, false},
                                         MovedFold{std::uint64_t{1} << 19, 0, false},
                                         MovedFold{std::uint64_t{1} << 19, 3, true},
                                         MovedFold{0, 4, false, true},
                                         MovedFold{std::uint64_t{1} << 19, 4, false, true},
                                         MovedFold{std::uint64_t{1} << 19, 4, false},
                                         MovedFold{std::uint64_t{1} << 19, 0, true, true},
                                         MovedFold{0, 4, true, true, true},
                                         MovedFold{std::uint64_t{1} << 19, 4, true, true, true},
                                         MovedFold{std::uint64_t{1} << 19, 4, false, true, true},
                                         MovedFold{std::uint64_t{1} << 19, 0, true, false, true}));

// The forms the rewrite produces, on a (24, 5, 6) f64 leaf read as (4, 6, 5, 6).
class Rewrite : public testing::Test {
 protected:
  Rng rng{7};
  Leaf leaf = make_leaf({24, 5, 6}, true, {5, 3, 4}, 256, rng);
  ArrayStorageAny r4 = storage::make_any<Reshape>(leaf.node.test, U64s{4, 6, 5, 6});
  read::Composer composer;

  ArrayStorageAny times_two(const ArrayStorageAny& a) { return arith(2, a, constant_like(a, 2)); }
};

TEST_F(Rewrite, AViewRisesAboveTheElementwiseNodesOverIt) {
  const ArrayStorageAny tree = times_two(arith(0, r4, r4));
  const ArrayStorageAny& c = composer.composed(tree);
  ASSERT_NE(c.reshaped_source(), nullptr);
  const ArrayStorageAny& below = *c.reshaped_source();
  EXPECT_TRUE(below.elementwise());
  EXPECT_TRUE(std::ranges::equal(below.shape(), leaf.node.test.shape()));
  // The sum's operands are the leaf itself, twice.
  const ArrayStorageAny& sum = *below.operands()[0];
  for (const ArrayStorageAny* op : sum.operands())
    EXPECT_EQ(op->node(), leaf.node.test.node());
  EXPECT_EQ(&composer.composed(tree), &c) << "composed once";
}

TEST_F(Rewrite, NestedReshapesComposeIntoOne) {
  const ArrayStorageAny tree = storage::make_any<Reshape>(times_two(r4), U64s{24, 30});
  const ArrayStorageAny& c = composer.composed(tree);
  ASSERT_NE(c.reshaped_source(), nullptr);
  EXPECT_EQ(c.reshaped_source()->reshaped_source(), nullptr);
  EXPECT_EQ(storage::index_mapped(*c.reshaped_source()), nullptr);
}

TEST_F(Rewrite, ABroadcastIsPulledBackThroughTheView) {
  const ArrayStorageAny mean = reduced(r4, 3, {0});
  const ArrayStorageAny back = storage::make_any<Broadcast>(
      storage::make_any<InsertAxis>(mean, std::uint64_t{0}), shape_of(r4));
  const ArrayStorageAny& c = composer.composed(arith(1, r4, back));
  ASSERT_NE(c.reshaped_source(), nullptr);
  EXPECT_TRUE(c.reshaped_source()->elementwise());
}

TEST_F(Rewrite, TreesTheRuleDoesNotCoverStayAsTheyAre) {
  std::vector<double> values(product(shape_of(r4)), 1.0);
  const ArrayStorageAny other = plain_from(values, shape_of(r4));
  const ArrayStorageAny transposed = storage::make_any<PermuteAxes>(leaf.node.test, U64s{0, 2, 1});
  const ArrayStorageAny other_view =
      storage::make_any<Roll>(storage::make_any<Reshape>(leaf.node.plain, shape_of(r4)), 1, 0);
  for (const ArrayStorageAny& tree :
       {arith(0, r4, other), times_two(transposed), arith(0, r4, other_view)}) {
    EXPECT_EQ(composer.composed(tree).node(), tree.node());
  }
}

// Two operands, each a view the other can be pulled back through: a
// reshape of a sum of broadcasts (the sum stays under the reshape) and a
// flipped broadcast. Moving the reshape up pulls the flip back under it;
// moving that up pulls the sum back under it, which is the tree the rewrite
// began with. The rewrite ends, and the tree it gives reads as the tree itself.
TEST_F(Rewrite, OperandsThatPullEachOtherBackEndTheRewrite) {
  const auto tree = [&](const ArrayStorageAny& leaf) {
    const std::vector<DimSlice> three{{0, 1, 1}, {0, 1, 1}, {0, 3, 1}};
    const ArrayStorageAny v =
        storage::make_any<Reshape>(storage::make_any<Slice>(leaf, std::span(three)), U64s{3});
    const ArrayStorageAny spread = storage::make_any<Broadcast>(
        storage::make_any<InsertAxis>(v, U64s{0, 0, 0}), U64s{1, 1, 3, 3});
    const ArrayStorageAny column = storage::make_any<Broadcast>(
        storage::make_any<Flip>(storage::make_any<InsertAxis>(
                                    storage::make_any<Reshape>(v, U64s{1, 3, 1}), std::uint64_t{0}),
                                U64s{2}),
        U64s{1, 1, 3, 3});
    const ArrayStorageAny flipped =
        storage::make_any<RemoveAxis>(storage::make_any<Flip>(spread, U64s{2, 3}), U64s{0});
    const ArrayStorageAny sum = times_two(arith(0, spread, column));
    return arith(0, flipped, storage::make_any<Reshape>(sum, U64s{1, 3, 3}));
  };
  // A guarded walk polls every kInterruptPollLevels levels: this poll ends a
  // rewrite that swaps the two forms tens of thousands of levels deep.
  struct Levels final : InterruptPoll {
    int polls = 0;
    void poll() override {
      if (++polls > 40) throw Interrupted();
    }
  } levels;
  const InterruptScope scope(levels);
  const ArrayStorageAny test = tree(leaf.node.test);
  const ArrayStorageAny* c = nullptr;
  ASSERT_NO_THROW(c = &composer.composed(test)) << "the rewrite went on past 10,000 levels";
  const RegionVec whole = storage::full_region(test.shape());
  EXPECT_EQ(unplanned(*c, whole.span()), unplanned(tree(leaf.node.plain), whole.span()));
}

// Planning a chain of many element-wise levels over a view costs time in
// proportion to its length, and no stack to speak of.
TEST_F(Rewrite, ALongChainComposesLevelByLevel) {
  ArrayStorageAny x = r4;
  for (int i = 0; i < 10000; ++i)
    x = arith(0, times_two(x), r4);
  const ArrayStorageAny& c = composer.composed(x);
  ASSERT_NE(c.reshaped_source(), nullptr);
  EXPECT_TRUE(c.reshaped_source()->elementwise());
}

// A loop that subtracts, reshapes, rolls and transposes, read whole, folded
// along its rows or compacted: its levels are read from the bottom, each out
// of the copy of the one below, so the leaf is read once however many turns
// there are. A view that passed a read down past the copy of the level below
// it read the levels under that again, and a fold walked the levels in its
// chunks; either cost compounds from level to level, within a few turns.
struct ChainCase {
  U64s shape;
  std::uint64_t turns;
  std::uint64_t budget = 0;  // the job's memory budget, if lowered: levels past it go to files
};

class ChainFromTheBottom : public testing::TestWithParam<ChainCase> {};

TEST_P(ChainFromTheBottom, ReadsTheLeafOnce) {
  const U64s shape = GetParam().shape;
  const std::uint64_t n = shape[0] * shape[1];
  std::vector<std::int32_t> want(n);
  for (std::uint64_t i = 0; i < n; ++i)
    want[i] = static_cast<std::int32_t>(i * 7919 % 1000) - 500;
  const auto counting = std::make_shared<const CountingNode>(plain_from(want, shape));
  ArrayStorageAny x(counting);
  for (std::uint64_t turn = 0; turn < GetParam().turns; ++turn) {
    const auto shift = static_cast<std::int64_t>(11 * turn + 1);
    x = arith(1, x, constant_like(x, 3));
    x = storage::make_any<Reshape>(x, U64s{n});
    x = storage::make_any<Roll>(x, -shift, 0);
    x = storage::make_any<Reshape>(x, U64s{shape[1], shape[0]});
    x = storage::make_any<PermuteAxes>(x, U64s{1, 0});
    std::vector<std::int32_t> rolled(n);
    for (std::uint64_t i = 0; i < n; ++i)
      rolled[i] = want[(i + static_cast<std::uint64_t>(shift)) % n] - 3;
    for (std::uint64_t r = 0; r < shape[1]; ++r)
      for (std::uint64_t c = 0; c < shape[0]; ++c)
        want[c * shape[1] + r] = rolled[r * shape[0] + c];
  }
  std::vector<std::int64_t> sums(shape[1], 0);
  for (std::uint64_t i = 0; i < n; ++i)
    sums[i % shape[1]] += want[i];
  // The leaf read once, in pieces of many items: a walk of the levels in
  // the chunks of each level above reads it item by item.
  const auto leaf_read_once = [&] {
    std::uint64_t items = 0;
    for (const RegionVec& call : *counting->calls())
      items += storage::region_nitems(call.span());
    const std::uint64_t calls = counting->calls()->size();
    counting->calls()->clear();
    return items <= 2 * n && calls <= 1 + n / 64;
  };
  const auto read_part = [&](const ArrayStorageAny& node, const RegionVec& region) {
    storage::ReadContext ctx;
    TestBuffer out(storage::region_nitems(region.span()) * node.dtype().itemsize());
    {
      read::Job job(ctx);
      if (GetParam().budget != 0) job.set_memory_budget(GetParam().budget);
      Array(node).to_ndarray_buf(region.span(), out.span(), ctx);
    }
    return out.bytes();
  };
  const auto read = [&](const ArrayStorageAny& node) {
    return read_part(node, storage::full_region(node.shape()));
  };
  const auto as_bytes = [](const auto& items) {
    std::vector<std::byte> bytes(items.size() * sizeof(items[0]));
    std::memcpy(bytes.data(), items.data(), bytes.size());
    return bytes;
  };
  EXPECT_EQ(read(x), as_bytes(want)) << "whole read";
  EXPECT_TRUE(leaf_read_once()) << "whole read";
  {
    // An eighth of the rows: nested walks would cut it in pieces at every level.
    const std::uint64_t rows = shape[0] / 8;
    RegionVec region = storage::full_region(x.shape());
    region[0] = {0, rows};
    const std::vector<std::int32_t> head(
        want.begin(), want.begin() + static_cast<std::ptrdiff_t>(rows * shape[1]));
    EXPECT_EQ(read_part(x, region), as_bytes(head)) << "an eighth of the rows";
    EXPECT_TRUE(leaf_read_once()) << "an eighth of the rows";
  }
  EXPECT_EQ(read(reduced(x, 0, {0})), as_bytes(sums)) << "sum along the rows";
  EXPECT_TRUE(leaf_read_once()) << "sum along the rows";
  std::optional<ArrayStorageAny> compacted;
  {
    storage::ReadContext ctx;
    read::Job job(ctx);
    if (GetParam().budget != 0) job.set_memory_budget(GetParam().budget);
    storage::ArrayParams params;
    compacted = Array(x).compact_with(params, ctx).storage();
  }
  EXPECT_TRUE(leaf_read_once()) << "compaction";
  EXPECT_EQ(unplanned(*compacted, storage::full_region(x.shape()).span()), as_bytes(want))
      << "compaction";
}

// Below one read size and above it; long loops, and one of three turns;
// levels past an eighth of the budget, each copied to a temporary file, in
// long loops and in two turns.
INSTANTIATE_TEST_SUITE_P(Shapes, ChainFromTheBottom,
                         testing::Values(ChainCase{{24, 50}, 40}, ChainCase{{96, 200}, 40},
                                         ChainCase{{300, 410}, 40}, ChainCase{{300, 410}, 3},
                                         ChainCase{{300, 410}, 40, std::uint64_t{1} << 20},
                                         ChainCase{{250, 520}, 2, std::uint64_t{1} << 20}),
                         [](const auto& info) {
                           const ChainCase& c = info.param;
                           return std::to_string(c.shape[0]) + "x" + std::to_string(c.shape[1]) +
                                  "_" + std::to_string(c.turns) + "turns" +
                                  (c.budget != 0 ? "_in_files" : "");
                         });

}  // namespace
