// Reductions inside trees read in many chunks: each is computed once per job
// (the folded-element count says so), kept in memory or, past the budget,
// compressed, and the tree's bits are those of reading it with every request
// folded alone.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive_fixtures.hpp"
#include "nuv/archive/array.hpp"
#include "nuv/array.hpp"
#include "nuv/ops/op2/arith.hpp"
#include "nuv/ops/registry.hpp"
#include "nuv/ops/shape_ops/broadcast.hpp"
#include "nuv/ops/shape_ops/permute_axes.hpp"
#include "nuv/ops/shape_ops/reshape.hpp"
#include "nuv/read/materialise.hpp"
#include "nuv/read/remap_scatter.hpp"
#include "reduction_fixtures.hpp"

using namespace nuv;
using namespace nuv::test;
namespace red = nuv::ops::reduction;
using U64s = std::vector<std::uint64_t>;

namespace {

// f64 values over many magnitudes, so that any change of fold order shows,
// compressed in odd blocks and read in chunks of a few elements.
ArrayStorageAny scattered(const U64s& shape, std::vector<std::uint32_t> block,
                          std::uint64_t read_size, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> exponent(-20, 30), mantissa(-999, 999);
  std::vector<double> values(product(shape));
  for (auto& v : values)
    v = std::ldexp(mantissa(rng) / 1000.0, exponent(rng));
  storage::ArrayParams params;
  params.set_block_shape(block);
  params.read_size = read_size;
  storage::ReadContext ctx;
  return Array(plain_from(values, shape)).compact_with(params, ctx).storage();
}

ArrayStorageAny binary(const ops::common::OpDescriptor<2>& table, const ArrayStorageAny& a,
                       const ArrayStorageAny& b) {
  const DimDyn shape = ops::shape_ops::broadcast_shapes(a.shape(), b.shape());
  return ops::common::dispatch_args(
      table,
      std::array<TestOperand, 2>{
          TestOperand{ops::shape_ops::broadcast_operand(a, shape.span()), std::nullopt},
          TestOperand{ops::shape_ops::broadcast_operand(b, shape.span()), std::nullopt}},
      ops::common::NoExtra{});
}

std::vector<std::byte> materialise(const ArrayStorageAny& node, storage::ReadContext& ctx) {
  const RegionVec region = storage::full_region(node.shape());
  TestBuffer out(product(U64s(node.shape().begin(), node.shape().end())) * node.dtype().itemsize());
  Array(node).to_ndarray_buf(region.span(), out.span(), ctx);
  return {out.span().begin(), out.span().end()};
}

struct Tree {
  std::string name;
  // The tree, and the input elements its reductions fold between them.
  std::function<std::pair<ArrayStorageAny, std::uint64_t>()> make;
  std::uint64_t reductions;
  // Every chunk asks each reduction for its whole output.
  bool whole_requests;
};

const Tree kTrees[] = {
    {"SubtractTheMean",
     [] {
       const auto x = scattered({37, 53}, {5, 7}, 64, 1);
       return std::pair{
           binary(nuv::ops::dispatch_table<"subtract", 2>(), x,
                  reduce(nuv::ops::dispatch_table<"mean", 1, red::AxesArgs>(), x, axes({0, 1}))),
           std::uint64_t{37 * 53}};
     },
     1, true},
    {"ZScoreOfColumns",
     [] {
       const auto x = scattered({37, 53}, {5, 7}, 64, 2);
       const auto centred =
           binary(nuv::ops::dispatch_table<"subtract", 2>(), x,
                  reduce(nuv::ops::dispatch_table<"mean", 1, red::AxesArgs>(), x, axes({0})));
       return std::pair{binary(nuv::ops::dispatch_table<"divide", 2>(), centred,
                               reduce(nuv::ops::dispatch_table<"std", 1, red::VarianceArgs>(), x,
                                      red::VarianceArgs{{0}, 0.0})),
                        std::uint64_t{2 * 37 * 53}};
     },
     2, false},
    {"VarianceOverTwoAxesInCells",
     [] {
       // Reduced axes cut into cells: the fold order is not row-major.
       const auto x = scattered({6, 9, 11}, {2, 4, 3}, 48, 3);
       const auto y = scattered({60, 6}, {3, 2}, 16, 4);
       return std::pair{binary(nuv::ops::dispatch_table<"multiply", 2>(), y,
                               reduce(nuv::ops::dispatch_table<"var", 1, red::VarianceArgs>(), x,
                                      red::VarianceArgs{{1, 2}, 1.0})),
                        std::uint64_t{6 * 9 * 11}};
     },
     1, false},
};

class ReductionInTree : public ::testing::TestWithParam<std::tuple<Tree, std::uint64_t>> {};

TEST_P(ReductionInTree, ComputedOncePerJobWithTheBitsOfFoldingEachRequestAlone) {
  const auto& [tree, budget] = GetParam();
  const auto [node, input_elements] = tree.make();
  // Outside a job every request is folded alone: the unplanned read.
  storage::ReadContext unplanned;
  const auto expected = materialise(node, unplanned);
  EXPECT_GT(unplanned.counts().folded_elements, 4 * input_elements)
      << "the tree is read in many chunks";

  storage::ReadContext ctx;
  read::Job job(ctx);
  job.set_memory_budget(budget);
  read::ReductionOutputs& outputs = job.reduction_outputs();
  EXPECT_EQ(materialise(node, ctx), expected);
  EXPECT_EQ(outputs.computed(), tree.reductions);
  EXPECT_EQ(outputs.compressed_count(), budget == 0 ? tree.reductions : 0);
  EXPECT_LE(outputs.held_bytes(), budget);
  if (budget == 0) {
    // Folded alone until the tree asked for each output twice over, then
    // once more into the temporary.
    EXPECT_LE(ctx.counts().folded_elements, 4 * input_elements);
  } else if (tree.whole_requests) {
    EXPECT_EQ(ctx.counts().folded_elements, input_elements);
  } else {
    // A slice asked for first is folded alone; the whole output once more.
    EXPECT_GE(ctx.counts().folded_elements, input_elements);
    EXPECT_LE(ctx.counts().folded_elements, 2 * input_elements);
  }
  // Read again in the same job: nothing is folded again.
  const std::uint64_t folded = ctx.counts().folded_elements;
  EXPECT_EQ(materialise(node, ctx), expected);
  EXPECT_EQ(ctx.counts().folded_elements, folded);
}

INSTANTIATE_TEST_SUITE_P(Trees, ReductionInTree,
                         ::testing::Combine(::testing::ValuesIn(kTrees),
                                            ::testing::Values(storage::kMemoryBudget,
                                                              std::uint64_t{0})),
                         [](const auto& info) {
                           return std::get<0>(info.param).name +
                                  (std::get<1>(info.param) == 0 ? "Compressed" : "");
                         });

// A reduction nested in the tree it feeds, read in many parts: an anomaly
// from a climatology, x - mean(x, 0) over (years, months, rows, columns).
// Wherever the parts the read asks for would fold its input more than twice
// over, it is folded once, at the first request, in memory or past the
// budget straight into a temporary; a read that asks for a part of it alone
// folds that part only.
struct NestedRead {
  std::string name;
  // Reads `tree` through `ctx` (a job runs) and returns its values.
  std::function<std::vector<std::byte>(const ArrayStorageAny& tree, storage::ReadContext& ctx)>
      read;
  // The values read alone, from the tree's whole values.
  std::function<std::vector<std::byte>(const std::vector<std::byte>& whole)> expected;
};

constexpr std::uint64_t kYears = 5, kMonths = 4, kRows = 9, kColumns = 13;
// The region read: four of the five years, most rows.
const IndexRange kRegion[] = {{1, 5}, {0, kMonths}, {2, 8}, {0, kColumns}};

std::vector<std::byte> region_of(const std::vector<std::byte>& whole) {
  std::vector<std::byte> out;
  const std::uint64_t row = kColumns * sizeof(double);
  for (std::uint64_t y = kRegion[0].start; y < kRegion[0].end; ++y)
    for (std::uint64_t m = 0; m < kMonths; ++m)
      for (std::uint64_t r = kRegion[2].start; r < kRegion[2].end; ++r) {
        const auto at =
            whole.begin() + static_cast<std::ptrdiff_t>(((y * kMonths + m) * kRows + r) * row);
        out.insert(out.end(), at, at + static_cast<std::ptrdiff_t>(row));
      }
  return out;
}

std::vector<std::byte> read_back(const ArrayStorageAny& node, storage::ReadContext& ctx) {
  const RegionVec region = storage::full_region(node.shape());
  TestBuffer out(product(U64s(node.shape().begin(), node.shape().end())) * node.dtype().itemsize());
  node.read_data(region.span(), out.span(), ctx);
  return {out.span().begin(), out.span().end()};
}

const NestedRead kNestedReads[] = {
    {"Whole",
     [](const ArrayStorageAny& tree, storage::ReadContext& ctx) { return materialise(tree, ctx); },
     [](const std::vector<std::byte>& whole) { return whole; }},
    {"Region",
     [](const ArrayStorageAny& tree, storage::ReadContext& ctx) {
       TestBuffer out(
           region_of(std::vector<std::byte>(kYears * kMonths * kRows * kColumns * sizeof(double)))
               .size());
       Array(tree).to_ndarray_buf(kRegion, out.span(), ctx);
       return std::vector<std::byte>(out.span().begin(), out.span().end());
     },
     region_of},
    {"Compact",
     [](const ArrayStorageAny& tree, storage::ReadContext& ctx) {
       storage::ArrayParams params;
       params.read_size = 96;
       const Array compacted = Array(tree).compact_with(params, ctx);
       storage::ReadContext fresh;
       return read_back(compacted.storage(), fresh);
     },
     [](const std::vector<std::byte>& whole) { return whole; }},
    {"WriteArray",
     [](const ArrayStorageAny& tree, storage::ReadContext& ctx) {
       test::MemoryStream stream;
       {
         archive::BufferedSink sink(stream);
         storage::ArrayParams params;
         params.read_size = 96;
         archive::write_to_with(Array(tree), sink, params, ctx);
       }
       test::MemoryStream back(stream.bytes());
       storage::ReadContext fresh;
       return read_back(archive::read_from(back, std::nullopt, {}, archive::Validation::Strict),
                        fresh);
     },
     [](const std::vector<std::byte>& whole) { return whole; }},
};

class NestedReduction : public ::testing::TestWithParam<std::tuple<NestedRead, std::uint64_t>> {};

// An anomaly from the climatology of a compacted (years, months, rows,
// columns) stack, over odd blocks.
ArrayStorageAny monthly_anomaly(unsigned seed) {
  const auto x = scattered({kYears, kMonths, kRows, kColumns}, {2, 3, 4, 5}, 96, seed);
  const auto climatology =
      reduce(nuv::ops::dispatch_table<"mean", 1, red::AxesArgs>(), x, axes({0}));
  return binary(nuv::ops::dispatch_table<"subtract", 2>(), x, climatology);
}

// The anomaly of a (years x months, rows, columns) stack seen through a
// reshape, from the climatology of its months computed in the tree.
ArrayStorageAny reshaped_anomaly(const ArrayStorageAny& stack, std::uint64_t years,
                                 std::uint64_t months) {
  const auto shape = stack.shape();
  const auto r4 =
      storage::make_any<ops::shape_ops::Reshape>(stack, U64s{years, months, shape[1], shape[2]});
  const auto climatology =
      reduce(nuv::ops::dispatch_table<"mean", 1, red::AxesArgs>(), r4, axes({0}));
  return binary(nuv::ops::dispatch_table<"subtract", 2>(), r4, climatology);
}

TEST_P(NestedReduction, FoldedOnceWhereItsPartsWouldReadItsInputMoreThanTwice) {
  const auto& [read, budget] = GetParam();
  const U64s shape{kYears, kMonths, kRows, kColumns};
  const auto anomaly = monthly_anomaly(7);
  storage::ReadContext unplanned;
  const auto expected = read.expected(materialise(anomaly, unplanned));

  storage::ReadContext ctx;
  read::Job job(ctx);
  job.set_memory_budget(budget);
  EXPECT_EQ(read.read(anomaly, ctx), expected);
  EXPECT_EQ(job.reduction_outputs().computed(), 1u);
  EXPECT_EQ(job.reduction_outputs().compressed_count(), budget == 0 ? 1u : 0u);
  EXPECT_EQ(ctx.counts().folded_elements, product(shape)) << "the input folded once";
  // The input's 3 x 2 x 3 x 3 blocks, for the tree and the reduction in it;
  // past the budget the temporary's blocks are decoded besides.
  if (budget != 0) EXPECT_LE(ctx.counts().decoded_blocks, 2u * 54);
  EXPECT_LE(job.reduction_outputs().held_bytes(), budget);
}

INSTANTIATE_TEST_SUITE_P(Reads, NestedReduction,
                         ::testing::Combine(::testing::ValuesIn(kNestedReads),
                                            ::testing::Values(storage::kMemoryBudget,
                                                              std::uint64_t{0})),
                         [](const auto& info) {
                           return std::get<0>(info.param).name +
                                  (std::get<1>(info.param) == 0 ? "Compressed" : "");
                         });

// Past the budget the output goes to a temporary file; where none can be
// made there, it is kept compressed in memory, with the same bits.
TEST(NestedReduction, PastTheBudgetWithoutATemporaryDirectoryIsKeptCompressed) {
  const U64s shape{kYears, kMonths, kRows, kColumns};
  const auto anomaly = monthly_anomaly(7);
  storage::ReadContext unplanned;
  const auto expected = materialise(anomaly, unplanned);
  for (const char* dir : {"", "/nonexistent/nuv-temporary"}) {
    const char* old = std::getenv("TMPDIR");
    const std::string kept = old != nullptr ? old : "";
    if (*dir != '\0') setenv("TMPDIR", dir, 1);
    storage::ReadContext ctx;
    {
      read::Job job(ctx);
      job.set_memory_budget(0);
      EXPECT_EQ(materialise(anomaly, ctx), expected) << dir;
      EXPECT_EQ(job.reduction_outputs().compressed_count(), 1u) << dir;
    }
    if (old != nullptr) {
      setenv("TMPDIR", kept.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    EXPECT_EQ(ctx.counts().folded_elements, product(shape)) << dir;
  }
}

// Past the budget a part asked for alone is folded alone, not compressed
// whole: the read asks for no more of the climatology than that part.
TEST(NestedReduction, PastTheBudgetAPartAskedAloneFoldsThatPartOnly) {
  const auto anomaly = monthly_anomaly(8);
  // One year's month.
  const IndexRange region[] = {{2, 3}, {1, 2}, {0, kRows}, {0, kColumns}};
  storage::ReadContext ctx;
  read::Job job(ctx);
  job.set_memory_budget(0);
  TestBuffer out(kRows * kColumns * sizeof(double));
  Array(anomaly).to_ndarray_buf(region, out.span(), ctx);
  EXPECT_EQ(job.reduction_outputs().computed(), 0u);
  EXPECT_EQ(ctx.counts().folded_elements, kYears * kRows * kColumns);
}

// The same nested reduction under a fold of the anomaly over the years, read
// in its sources' order below a reshape (a standard deviation of a
// compacted (years x months, rows, columns) stack): each year asks every part
// of the climatology again. Past the budget, where no band holds a part's
// rows, the parts are folded alone until the tree has asked for the whole
// twice over, and the whole is folded once after that, not once per year.
TEST(NestedReduction, AskedOncePerYearFoldsItsInputAFewTimesAtMost) {
  constexpr std::uint64_t years = 8;
  const U64s shape{years * kMonths, kRows, kColumns};
  const auto anomaly = reshaped_anomaly(scattered(shape, {3, 4, 5}, 96, 9), years, kMonths);
  const auto spread = reduce(nuv::ops::dispatch_table<"std", 1, red::VarianceArgs>(), anomaly,
                             red::VarianceArgs{{0}, 0.0});
  storage::ReadContext unplanned;
  const auto expected = materialise(spread, unplanned);

  storage::ReadContext ctx;
  read::Job job(ctx);
  job.set_memory_budget(0);
  EXPECT_EQ(materialise(spread, ctx), expected);
  // The spread folds the input once; the climatology's parts, each asked
  // once a year, twice over before the whole is folded once.
  EXPECT_LE(ctx.counts().folded_elements, 4 * product(shape));
}

// The spread of the anomaly read transposed under an element-wise step: the
// transposing walk asks the spread for strip after strip of columns, each of
// which folds the rows of every input block under it, and the spread's fold
// asks the climatology for each part once a year. Both are predicted from
// the walks' shapes, so neither folds a first part alone: the input is
// folded once for the climatology and once for the spread.
TEST(NestedReduction, ReadTransposedFoldsItsInputOnceForEachReduction) {
  constexpr std::uint64_t years = 4, rows = 64, columns = 4096;
  const U64s shape{years * kMonths, rows, columns};
  const auto spread = reduce(
      nuv::ops::dispatch_table<"std", 1, red::VarianceArgs>(),
      reshaped_anomaly(scattered(shape, {1, 2, columns}, 65536, 11), years, kMonths),
      red::VarianceArgs{{0}, 0.0});
  const U64s flipped{columns, rows, kMonths};
  const auto tree = binary(nuv::ops::dispatch_table<"multiply", 2>(),
                           storage::make_any<ops::shape_ops::PermuteAxes>(spread, U64s{2, 1, 0}),
                           plain_from(std::vector<double>(product(flipped), 2.0), flipped));
  storage::ReadContext unplanned;
  const auto expected = materialise(tree, unplanned);

  // Past the budget both outputs go to temporaries. At 10 MiB the spread's
  // bands hold 4 MiB of state each, and the climatology's 8 MiB do not fit
  // beside them: it goes to a temporary. Within the default it is kept in
  // memory.
  const std::uint64_t budgets[] = {0, std::uint64_t{10} << 20, storage::kMemoryBudget};
  for (const std::uint64_t budget : budgets) {
    storage::ReadContext ctx;
    read::Job job(ctx);
    job.set_memory_budget(budget);
    EXPECT_EQ(materialise(tree, ctx), expected) << budget;
    EXPECT_EQ(ctx.counts().folded_elements, 2 * product(shape)) << budget;
    // The spread is written transposed in bands of its rows, each folded
    // once, with no copy of it in a temporary file.
    const std::uint64_t to_files = budget == 0 ? 2 : budget < storage::kMemoryBudget ? 1 : 0;
    EXPECT_EQ(job.reduction_outputs().compressed_count(), to_files) << budget;
    EXPECT_LE(job.ledger().peak(), budget) << budget;
  }
}

// A mean of the anomaly from a climatology in the tree, read transposed under
// a multiply, over a 4-d stack (no view) whose blocks hold four months each,
// under a budget whose half holds less than the result, through a cache of a
// few blocks: each reduction folds the input once and decodes each block
// about once.
TEST(NestedReduction, ReadTransposedOverAStackFoldsItsInputOnceForEachReduction) {
  constexpr std::uint64_t years = 2, rows = 32, columns = 256;
  const U64s shape{years, kMonths * 3, rows, columns};
  const auto stack = scattered(shape, {1, 4, 8, columns}, 4096, 5);
  const auto climatology =
      reduce(nuv::ops::dispatch_table<"mean", 1, red::AxesArgs>(), stack, axes({0}));
  const auto mean = reduce(nuv::ops::dispatch_table<"mean", 1, red::AxesArgs>(),
                           binary(nuv::ops::dispatch_table<"subtract", 2>(), stack, climatology),
                           axes({0}));
  const U64s flipped{columns, rows, kMonths * 3};
  const auto tree = binary(nuv::ops::dispatch_table<"multiply", 2>(),
                           storage::make_any<ops::shape_ops::PermuteAxes>(mean, U64s{2, 1, 0}),
                           plain_from(std::vector<double>(product(flipped), 2.0), flipped));
  storage::ReadContext unplanned;
  const auto expected = materialise(tree, unplanned);
  storage::ReadContext ctx;
  // A cache of a few blocks, as a stack many times the cache would leave.
  ctx.block_cache() = codec::DecodedBlockCache(8, 8 * 8 * columns * 4 * sizeof(double));
  {
    read::Job job(ctx);
    // Half of it holds less than the result, all of it the climatology.
    job.set_memory_budget(product(flipped) * sizeof(double) * 3 / 2);
    EXPECT_EQ(materialise(tree, ctx), expected);
  }
  const std::uint64_t blocks = years * 3 * (rows / 8);
  EXPECT_LE(ctx.counts().decoded_blocks, 3 * blocks);
  EXPECT_EQ(ctx.counts().folded_elements, 2 * product(shape));
}

// A climatology past the budget, read in bands of its months by a tree that
// sweeps all of it once a year (a maximum or a sum over the months of the
// anomaly) or once in all (a spread over the years). Each band is folded
// twice at most: the bands of the second sweep are written through to a
// file, and the sweeps after it read the file, not the input; a single
// sweep writes none. The bits are those of every request folded alone.
struct Sweep {
  std::string name;
  std::function<ArrayStorageAny(const ArrayStorageAny& anomaly)> tree;
  bool sweeps_again;
};

class ClimatologySweeps : public ::testing::TestWithParam<Sweep> {};

TEST_P(ClimatologySweeps, PastTheBudgetFoldTheInputTwiceAtMost) {
  constexpr std::uint64_t years = 7, months = 6, rows = 10, columns = 12;
  const U64s shape{years * months, rows, columns};
  const auto tree =
      GetParam().tree(reshaped_anomaly(scattered(shape, {1, 5, 12}, 256, 4), years, months));
  storage::ReadContext unplanned;
  const auto expected = materialise(tree, unplanned);

  storage::ReadContext ctx;
  std::uint64_t to_file = 0;
  {
    read::Job job(ctx);
    // Two months of the climatology at a time, not all of it.
    job.set_memory_budget(months * rows * columns * sizeof(double) / 2);
    EXPECT_EQ(materialise(tree, ctx), expected);
    to_file = job.reduction_outputs().compressed_count();
  }
  EXPECT_EQ(to_file, GetParam().sweeps_again ? 1u : 0u);
  // The tree folds the input once, the climatology twice at most (and its
  // first part alone before that), not once a year.
  EXPECT_LE(ctx.counts().folded_elements, 3 * product(shape) + product(shape) / 8);
}

INSTANTIATE_TEST_SUITE_P(
    Trees, ClimatologySweeps,
    ::testing::Values(
        Sweep{"MaxOverMonths",
              [](const ArrayStorageAny& a) {
                return reduce(nuv::ops::dispatch_table<"max", 1, red::AxesArgs>(), a, axes({1}));
              },
              true},
        Sweep{"SumOverMonths",
              [](const ArrayStorageAny& a) {
                return reduce(nuv::ops::dispatch_table<"sum", 1, red::AxesArgs>(), a, axes({1}));
              },
              true},
        Sweep{"SpreadOverYears",
              [](const ArrayStorageAny& a) {
                return reduce(nuv::ops::dispatch_table<"std", 1, red::VarianceArgs>(), a,
                              red::VarianceArgs{{0}, 0.0});
              },
              false}),
    [](const auto& info) { return info.param.name; });

// The mean of 16-bit integers sums them in its 8-byte output slots: a
// climatology whose output fits the budget is kept in memory and folded
// once, where an exact 16-byte sum beside each slot would not have fit.
TEST(ClimatologySweeps, ANarrowIntegerMeanKeepsNoStateBesideItsOutput) {
  constexpr std::uint64_t years = 5, months = 6, rows = 10, columns = 12;
  const U64s shape{years * months, rows, columns};
  std::vector<std::int16_t> values(product(shape));
  std::mt19937_64 rng(7);
  for (auto& v : values)
    v = static_cast<std::int16_t>(rng());
  storage::ArrayParams params;
  params.set_block_shape(std::vector<std::uint32_t>{1, 5, 12});
  params.read_size = 256;
  storage::ReadContext plain_ctx;
  const auto stack = Array(plain_from(values, shape)).compact_with(params, plain_ctx).storage();
  const auto tree = reduce(nuv::ops::dispatch_table<"max", 1, red::AxesArgs>(),
                           reshaped_anomaly(stack, years, months), axes({1}));
  storage::ReadContext unplanned;
  const auto expected = materialise(tree, unplanned);

  storage::ReadContext ctx;
  read::Job job(ctx);
  job.set_memory_budget(months * rows * columns * sizeof(double) * 3 / 2);
  EXPECT_EQ(materialise(tree, ctx), expected);
  EXPECT_EQ(job.reduction_outputs().compressed_count(), 0u);
  EXPECT_EQ(job.reduction_outputs().held_bytes(), months * rows * columns * sizeof(double));
}

// A reduction read in strips of columns, as a transposing read of its result
// asks for them, over an input whose blocks span half the columns: folded
// alone, each strip would decode every block under its half. From the second
// strip the whole is folded once (past the budget into a temporary); a strip
// asked alone folds that strip only. The bits are those of each strip folded
// alone.
struct Strips {
  std::string kind;
  std::uint64_t columns;  // of a strip
  std::uint64_t budget;
};

class ReductionStrips : public ::testing::TestWithParam<Strips> {};

TEST_P(ReductionStrips, AcrossBlocksDecodeTheInputAboutOnce) {
  const Strips& c = GetParam();
  constexpr std::uint64_t t = 6, y = 16, x = 64;
  // Blocks of 4 rows by half the columns; reads of 96 bytes, so that every
  // strip is read in one pass of its own.
  const auto input = scattered({t, y, x}, {1, 4, static_cast<std::uint32_t>(x / 2)}, 96, 9);
  const std::uint64_t nblocks = t * (y / 4) * 2;
  const ArrayStorageAny node =
      c.kind == "std"
          ? reduce(nuv::ops::dispatch_table<"std", 1, red::VarianceArgs>(), input,
                   red::VarianceArgs{{0}, 0.0})
          : reduce(nuv::ops::dispatch_table<"sum", 1, red::AxesArgs>(), input, axes({0}));
  const auto strip_of = [&](std::uint64_t first) {
    return RegionVec{{0, y}, {first, std::min(first + c.columns, x)}};
  };
  const auto read_strip = [&](std::uint64_t first, storage::ReadContext& ctx) {
    const RegionVec strip = strip_of(first);
    std::vector<std::byte> out(storage::region_nitems(strip.span()) * sizeof(double));
    read::materialise(node, strip.span(), out, ctx);
    return out;
  };
  std::vector<std::byte> alone, planned;
  for (std::uint64_t first = 0; first < x; first += c.columns) {
    storage::ReadContext unplanned;
    const std::vector<std::byte> part = read_strip(first, unplanned);
    alone.insert(alone.end(), part.begin(), part.end());
  }
  storage::ReadContext ctx;
  // Two blocks: what the reads decode again is counted, not kept.
  ctx.block_cache() = codec::DecodedBlockCache(1, 2 * 4 * (x / 2) * sizeof(double));
  {
    read::Job job(ctx);
    if (c.budget != 0) job.set_memory_budget(c.budget);
    for (std::uint64_t first = 0; first < x; first += c.columns) {
      const std::vector<std::byte> part = read_strip(first, ctx);
      planned.insert(planned.end(), part.begin(), part.end());
    }
  }
  EXPECT_EQ(planned, alone);
  // Past the budget the whole goes through a temporary, whose blocks are
  // decoded besides.
  EXPECT_LE(ctx.counts().decoded_blocks,
            2 * nblocks + (c.budget != 0 ? 2 * ceil_div(x, c.columns) : 0));

  storage::ReadContext one;
  read::Job job(one);
  read_strip(0, one);
  const std::uint64_t strip_elements = t * y * std::min(c.columns, x);
  EXPECT_EQ(one.counts().folded_elements, strip_elements) << "a strip asked alone";
}

// Strips larger than a block of the temporary (1 MiB): its blocks are the
// strips cut in halves, so that each strip reads its own blocks back, not a
// sliver of every block of whole rows.
TEST(ReductionStrips, LargerThanABlockReadTheirOwnBlocksBack) {
  constexpr std::uint64_t t = 2, y = 1024, x = 512, columns = 160;
  // Blocks of whole rows, which a temporary of the default shape takes on.
  const auto input = scattered({t, y, x}, {1, 64, x}, 1 << 16, 5);
  const std::uint64_t nblocks = t * (y / 64);
  const ArrayStorageAny node =
      reduce(nuv::ops::dispatch_table<"sum", 1, red::AxesArgs>(), input, axes({0}));
  storage::ReadContext ctx;
  read::Job job(ctx);
  job.set_memory_budget(1024);
  std::uint64_t strips = 0;
  for (std::uint64_t first = 0; first < x; first += columns, ++strips) {
    const RegionVec strip{{0, y}, {first, std::min(first + columns, x)}};
    std::vector<std::byte> out(storage::region_nitems(strip.span()) * sizeof(double));
    read::materialise(node, strip.span(), out, ctx);
    storage::ReadContext unplanned;
    std::vector<std::byte> alone(out.size());
    read::materialise(node, strip.span(), alone, unplanned);
    EXPECT_EQ(out, alone) << first;
  }
  EXPECT_EQ(job.reduction_outputs().compressed_count(), 1u);
  EXPECT_LE(ctx.counts().decoded_blocks, 2 * nblocks + 2 * strips);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReductionStrips,
                         ::testing::Values(Strips{"sum", 4, 0}, Strips{"std", 4, 0},
                                           Strips{"std", 5, 1024}, Strips{"sum", 32, 0},
                                           Strips{"std", 48, 0}),
                         [](const auto& info) {
                           return info.param.kind + std::to_string(info.param.columns) +
                                  (info.param.budget != 0 ? "PastTheBudget" : "");
                         });

// A reduction that counts the parts it is asked for.
class CountedParts final : public storage::ArrayStorage {
 public:
  explicit CountedParts(ArrayStorageAny node) : node_(std::move(node)) {}
  void read_data(storage::Region region, std::span<std::byte> out,
                 storage::ReadContext& ctx) const override {
    ++parts;
    node_.read_data(region, out, ctx);
  }
  bool read_in_one_pass(storage::Region region, std::span<std::byte> out,
                        storage::ReadContext& ctx) const override {
    ++parts;
    return node_.node()->read_in_one_pass(region, out, ctx) || (--parts, false);
  }
  std::optional<Footprint> footprint(storage::Region region) const override {
    return node_.node()->footprint(region);
  }
  std::span<const std::uint64_t> shape() const override { return node_.shape(); }
  const Dtype& dtype() const override { return node_.dtype(); }
  storage::ArraySpec spec() const override { return node_.spec(); }

  mutable std::uint64_t parts = 0;

 private:
  ArrayStorageAny node_;
};

// A reduction written transposed (the operand of an element-wise step over
// its transpose, decoded into the output first) is folded once for the whole
// region where a copy of that fits the budget: in cells as narrow as a
// transposing copy takes, each would fold runs that short, and decode every
// block under it again where the cache cannot keep them.
TEST(ReductionStrips, WrittenTransposedFoldOnceForTheRegion) {
  constexpr std::uint64_t t = 2, y = 128, x = 8192;
  const auto input = scattered({t, y, x}, {1, 4, static_cast<std::uint32_t>(x)}, 96, 10);
  const std::uint64_t nblocks = t * (y / 4);
  const auto counted = std::make_shared<CountedParts>(
      reduce(nuv::ops::dispatch_table<"sum", 1, red::AxesArgs>(), input, axes({0})));
  const ArrayStorageAny node(counted);
  const RegionVec whole = storage::full_region(node.shape());
  storage::ReadContext plain;
  const std::vector<std::byte> rows = materialise(node, plain);
  counted->parts = 0;
  std::vector<std::byte> want(rows.size());
  for (std::uint64_t r = 0; r < y; ++r)
    for (std::uint64_t c = 0; c < x; ++c)
      std::memcpy(&want[(c * y + r) * sizeof(double)], &rows[(r * x + c) * sizeof(double)],
                  sizeof(double));

  storage::ReadContext ctx;
  // Two blocks: what the read decodes again is counted, not kept.
  ctx.block_cache() = codec::DecodedBlockCache(1, 2 * 4 * x * sizeof(double));
  std::vector<std::byte> got(want.size());
  {
    read::Job job(ctx);
    const std::uint64_t strides[] = {sizeof(double), y * sizeof(double)};
    read::read_strided(node, whole.span(), got.data(), strides, ctx);
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(counted->parts, 1u);
  EXPECT_LE(ctx.counts().decoded_blocks, nblocks);
}

}  // namespace
