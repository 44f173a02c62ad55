// Bulk reads of views, lazy arithmetic, reductions and compactions decode
// every block of a compressed source once, with a decoded-block cache that
// holds no more than the blocks of one sweep of chunks.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nuv/array.hpp"
#include "nuv/ops/op2/arith.hpp"
#include "nuv/ops/registry.hpp"
#include "nuv/ops/shape_ops/broadcast.hpp"
#include "nuv/ops/shape_ops/flip.hpp"
#include "nuv/ops/shape_ops/insert_axis.hpp"
#include "nuv/ops/shape_ops/permute_axes.hpp"
#include "nuv/ops/shape_ops/reshape.hpp"
#include "nuv/ops/shape_ops/roll.hpp"
#include "nuv/read/job.hpp"
#include "reduction_fixtures.hpp"

using namespace nuv;
using namespace nuv::test;
using namespace nuv::ops::shape_ops;
using U64s = std::vector<std::uint64_t>;

namespace {

struct Source {
  ArrayStorageAny node;
  std::uint64_t nblocks;
};

// An i32 iota compressed with blocks of `block` and reads of `read_size`
// bytes, so that read chunks are smaller than blocks.
Source compressed(const U64s& shape, std::vector<std::uint32_t> block, std::uint64_t read_size) {
  storage::ArrayParams params;
  params.set_block_shape(block);
  params.read_size = read_size;
  storage::ReadContext ctx;
  const Array plain(plain_from(iota_values<std::int32_t>(shape), shape));
  const Array compact = plain.compact_with(params, ctx);
  std::uint64_t nblocks = 1;
  for (std::size_t k = 0; k < shape.size(); ++k)
    nblocks *= ceil_div(shape[k], block[k]);
  return {compact.storage(), nblocks};
}

// A context whose cache holds only `blocks` blocks of `block_bytes`.
std::uint64_t decodes_of(const std::function<void(storage::ReadContext&)>& read,
                         std::uint64_t blocks, std::uint64_t block_bytes) {
  storage::ReadContext ctx;
  ctx.block_cache() = codec::DecodedBlockCache(1, blocks * block_bytes);
  const nuv::read::Job job(ctx);
  read(ctx);
  return ctx.counts().decoded_blocks;
}

void materialise(const ArrayStorageAny& node, storage::ReadContext& ctx) {
  const RegionVec region = storage::full_region(node.shape());
  std::uint64_t bytes = node.dtype().itemsize();
  for (auto e : node.shape())
    bytes *= e;
  TestBuffer out(bytes);
  Array(node).to_ndarray_buf(region.span(), out.span(), ctx);
}

ArrayStorageAny add(const ArrayStorageAny& a, const ArrayStorageAny& b) {
  return apply_binary(nuv::ops::dispatch_table<"add", 2>(), a, b);
}

ArrayStorageAny ones_like(const ArrayStorageAny& a) {
  const U64s shape(a.shape().begin(), a.shape().end());
  return plain_from(std::vector<std::int32_t>(a.shape()[0] * a.shape()[1], 1), shape);
}

ArrayStorageAny sum(const ArrayStorageAny& a, U64s axes_list) {
  return reduce(nuv::ops::dispatch_table<"sum", 1, reduction::AxesArgs>(), a,
                axes(std::move(axes_list)));
}

struct ViewCase {
  std::string name;
  std::function<ArrayStorageAny(const ArrayStorageAny&)> make;
  std::uint64_t cache_blocks;  // what one sweep of chunks needs
};

// (64, 64) i32 in 8 blocks of 8 x 64 (2 KiB), read in chunks of 512 bytes.
class DecodeOnceView : public testing::TestWithParam<ViewCase> {
 protected:
  Source source = compressed({64, 64}, {8, 64}, 512);
};

TEST_P(DecodeOnceView, MaterialiseDecodesEveryBlockOnce) {
  const ArrayStorageAny view = GetParam().make(source.node);
  EXPECT_EQ(decodes_of([&](auto& ctx) { materialise(view, ctx); }, GetParam().cache_blocks, 2048),
            source.nblocks);
}

TEST_P(DecodeOnceView, CompactionDecodesEveryBlockOnce) {
  const ArrayStorageAny view = GetParam().make(source.node);
  // The leaf itself, at its own settings, has its blocks copied: nothing decoded.
  const std::uint64_t expected = view.as_compact() != nullptr ? 0 : source.nblocks;
  EXPECT_EQ(decodes_of(
                [&](auto& ctx) {
                  storage::ArrayParams params;
                  Array(view).compact_with(params, ctx);
                },
                GetParam().cache_blocks, 2048),
            expected);
}

INSTANTIATE_TEST_SUITE_P(
    Views, DecodeOnceView,
    testing::Values(
        ViewCase{"Leaf", [](const ArrayStorageAny& a) { return a; }, 1},
        ViewCase{"Transpose",
                 [](const ArrayStorageAny& a) {
                   return storage::make_any<PermuteAxes>(a, U64s{1, 0});
                 },
                 1},
        ViewCase{"FlipRows",
                 [](const ArrayStorageAny& a) { return storage::make_any<Flip>(a, U64s{0}); }, 1},
        ViewCase{"FlipBoth",
                 [](const ArrayStorageAny& a) {
                   return storage::make_any<Flip>(a, U64s{0, 1});
                 },
                 1},
        // The rows rolled in from the end come first and last: that block is
        // kept across the whole read.
        ViewCase{"RollRows",
                 [](const ArrayStorageAny& a) { return storage::make_any<Roll>(a, 3, 0); }, 8},
        ViewCase{"RollColumns",
                 [](const ArrayStorageAny& a) { return storage::make_any<Roll>(a, -5, 1); }, 1},
        ViewCase{"Flatten",
                 [](const ArrayStorageAny& a) { return storage::make_any<Reshape>(a, U64s{4096}); },
                 1},
        ViewCase{"TransposeFlattened",
                 [](const ArrayStorageAny& a) {
                   return storage::make_any<Reshape>(storage::make_any<PermuteAxes>(a, U64s{1, 0}),
                                                     U64s{4096});
                 },
                 8},
        ViewCase{"Arithmetic", [](const ArrayStorageAny& a) { return add(a, ones_like(a)); }, 1},
        ViewCase{"ArithmeticOfTranspose",
                 [](const ArrayStorageAny& a) {
                   const auto t = storage::make_any<PermuteAxes>(a, U64s{1, 0});
                   return add(t, ones_like(t));
                 },
                 1}),
    [](const auto& info) { return info.param.name; });

struct ReductionCase {
  U64s axes;
  std::uint64_t cache_blocks;
};

// (16, 12, 10) i32 in 8 blocks of 4 x 6 x 10, read in chunks of 64 elements.
class DecodeOnceReduction : public testing::TestWithParam<ReductionCase> {};

TEST_P(DecodeOnceReduction, EveryBlockOnceAndExactSums) {
  const U64s shape{16, 12, 10};
  const Source source = compressed(shape, {4, 6, 10}, 256);
  const ArrayStorageAny reduced = sum(source.node, GetParam().axes);
  std::vector<std::int64_t> got;
  EXPECT_EQ(decodes_of([&](auto& ctx) { got = items_of<std::int64_t>(read_all(reduced, ctx)); },
                       GetParam().cache_blocks, 960),
            source.nblocks);
  // Integer sums are exact whatever the order: a plain reference.
  const auto values = iota_values<std::int32_t>(shape);
  std::vector<bool> is_reduced(3, false);
  for (auto a : GetParam().axes)
    is_reduced[a] = true;
  std::vector<std::int64_t> expected(got.size(), 0);
  for (std::uint64_t i = 0; i < values.size(); ++i) {
    const std::uint64_t index[] = {i / 120, i / 10 % 12, i % 10};
    std::uint64_t slot = 0;
    for (std::size_t k = 0; k < 3; ++k)
      if (!is_reduced[k]) slot = slot * shape[k] + index[k];
    expected[slot] += values[i];
  }
  EXPECT_EQ(got, expected);
}

INSTANTIATE_TEST_SUITE_P(EveryAxis, DecodeOnceReduction,
                         testing::Values(ReductionCase{{0}, 2}, ReductionCase{{1}, 2},
                                         ReductionCase{{2}, 2}, ReductionCase{{0, 1}, 2},
                                         ReductionCase{{0, 2}, 2}, ReductionCase{{1, 2}, 2},
                                         ReductionCase{{0, 1, 2}, 2}),
                         [](const auto& info) {
                           std::string name = "axes";
                           for (auto a : info.param.axes)
                             name += std::to_string(a);
                           return name;
                         });

// Sums along rows fold each row left to right whichever way the walk nests
// its loops: values chosen so that any other order rounds differently.
TEST(DecodeOnceReduction, RowSumsKeepTheirFoldOrder) {
  const U64s shape{32, 64};
  std::vector<double> values;
  for (std::uint64_t i = 0; i < 32 * 64; ++i)
    values.push_back(i % 3 == 0 ? 1e16 : (i % 3 == 1 ? 1.0 : -1e16));
  storage::ArrayParams params;
  const std::uint32_t block[] = {8, 64};
  params.set_block_shape(block);
  params.read_size = 256;
  storage::ReadContext ctx;
  const Array compact = Array(plain_from(values, shape)).compact_with(params, ctx);
  const auto got = items_of<double>(read_all(sum(compact.storage(), {1}), ctx));
  for (std::uint64_t r = 0; r < 32; ++r) {
    double acc = 0.0;
    for (std::uint64_t c = 0; c < 64; ++c)
      acc += values[r * 64 + c];
    EXPECT_EQ(got[r], acc) << "row " << r;
  }
}

// A variance along the first axis folds its output in bands of rows that
// keep its moments in cache: a (6, 24, 32768) u8 source gives bands of 5 rows.
// Blocks of other heights along the rows are decoded once all the same:
// bands end where block rows do, and a block row taller than a band is
// kept decoded from one band to the next. So too below an element-wise step
// between a split of the leading axis and its merge (folded in source order).
struct VarianceBandsCase {
  std::uint32_t block_rows;
  bool through_views;
};

class DecodeOnceVarianceBands : public testing::TestWithParam<VarianceBandsCase> {};

TEST_P(DecodeOnceVarianceBands, EveryBlockOnceAndTheSameBits) {
  const std::uint32_t t = 6, y = 24, row = 32768;
  const U64s shape{t, y, row};
  std::vector<std::uint8_t> values(std::uint64_t{t} * y * row);
  for (std::uint64_t i = 0; i < values.size(); ++i)
    values[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 24);
  const ArrayStorageAny plain = plain_from(values, shape);
  const std::uint32_t rows = GetParam().block_rows;
  storage::ArrayParams params;
  const std::uint32_t block[] = {1, rows, row};
  params.set_block_shape(block);
  storage::ReadContext build;
  const ArrayStorageAny leaf = Array(plain).compact_with(params, build).storage();
  const auto var = [&](const ArrayStorageAny& a) {
    ArrayStorageAny input = a;
    if (GetParam().through_views) {
      const U64s split_shape{2, t / 2, y, row};
      const ArrayStorageAny split = storage::make_any<Reshape>(a, split_shape);
      const ArrayStorageAny one = storage::Scalar::make<std::uint8_t>(1, split_shape);
      input = storage::make_any<Reshape>(add(split, one), shape);
    }
    return reduce(nuv::ops::dispatch_table<"var", 1, reduction::VarianceArgs>(), input,
                  reduction::VarianceArgs{{0}, 0.0});
  };
  const ArrayStorageAny node = var(leaf);
  const RegionVec whole = storage::full_region(node.shape());
  TestBuffer got(std::uint64_t{y} * row * sizeof(double));
  std::uint64_t kept = 0;
  EXPECT_EQ(decodes_of(
                [&](auto& ctx) {
                  Array(node).to_ndarray_buf(whole.span(), got.span(), ctx);
                  kept = ctx.block_cache().peak_bytes();
                },
                2, std::uint64_t{rows} * row),
            t * ceil_div(y, rows));
  // A band comes back to the blocks of its own block row only: the cache
  // holds one row of blocks beside its own two, not the whole input.
  EXPECT_LE(kept, (t + 2) * std::uint64_t{rows} * row);
  storage::ReadContext ctx;
  EXPECT_EQ(got.bytes(), read_all(var(plain), ctx));
}

INSTANTIATE_TEST_SUITE_P(BlockRows, DecodeOnceVarianceBands,
                         testing::Values(VarianceBandsCase{1, false}, VarianceBandsCase{2, false},
                                         VarianceBandsCase{7, false}, VarianceBandsCase{8, false},
                                         VarianceBandsCase{16, false}, VarianceBandsCase{1, true},
                                         VarianceBandsCase{7, true}, VarianceBandsCase{16, true}));

// A variance along the years of a (years, 12, y, x) reshape of a stack of
// months, alone and as an anomaly from a climatology: blocks of several
// months hold several rows of the output's bands. Under a budget that cannot
// keep a band's blocks decoded until the next band, bands are whole block
// rows, and every block is decoded once; cut at single months, each block
// was decoded once per month it holds.
struct SeasonCase {
  std::uint32_t months_per_block;
  std::uint64_t budget;
  bool anomaly;
};

class DecodeOnceSeasons : public testing::TestWithParam<SeasonCase> {};

TEST_P(DecodeOnceSeasons, EveryBlockOnceAndTheSameBits) {
  const SeasonCase& c = GetParam();
  const std::uint64_t years = 8, y = 6, x = 4096;
  const U64s shape{years * 12, y, x};
  const U64s split{years, 12, y, x};
  std::vector<double> values(product(shape));
  for (std::uint64_t i = 0; i < values.size(); ++i)
    values[i] = static_cast<double>((i * 2654435761u) >> 26);
  const ArrayStorageAny plain = plain_from(values, shape);
  storage::ArrayParams params;
  const std::uint32_t block[] = {c.months_per_block, 2, static_cast<std::uint32_t>(x)};
  params.set_block_shape(block);
  storage::ReadContext build;
  const ArrayStorageAny leaf = Array(plain).compact_with(params, build).storage();
  const std::uint64_t nblocks = years * 12 / c.months_per_block * (y / 2);
  const auto var = [&](const ArrayStorageAny& stack) {
    ArrayStorageAny input = storage::make_any<Reshape>(stack, split);
    if (c.anomaly) {
      const ArrayStorageAny clim =
          plain_from(std::vector<double>(12 * y * x, 3.0), U64s{12, y, x});
      input = apply_binary(nuv::ops::dispatch_table<"subtract", 2>(), input,
                           storage::make_any<Broadcast>(
                               storage::make_any<InsertAxis>(clim, std::uint64_t{0}), split));
    }
    return reduce(nuv::ops::dispatch_table<"var", 1, reduction::VarianceArgs>(), input,
                  reduction::VarianceArgs{{0}, 0.0});
  };
  const ArrayStorageAny node = var(leaf);
  const RegionVec whole = storage::full_region(node.shape());
  TestBuffer got(12 * y * x * sizeof(double));
  storage::ReadContext ctx;
  const std::uint64_t block_bytes = std::uint64_t{c.months_per_block} * 2 * x * sizeof(double);
  ctx.block_cache() = codec::DecodedBlockCache(1, 2 * block_bytes);
  {
    nuv::read::Job job(ctx);
    job.set_memory_budget(c.budget);
    Array(node).to_ndarray_buf(whole.span(), got.span(), ctx);
  }
  EXPECT_EQ(ctx.counts().decoded_blocks, nblocks);
  storage::ReadContext plain_ctx;
  EXPECT_EQ(got.bytes(), read_all(var(plain), plain_ctx));
}

// Budgets that hold the moments of a whole block row but not the blocks a
// band of one month decodes.
INSTANTIATE_TEST_SUITE_P(MonthsPerBlock, DecodeOnceSeasons,
                         testing::Values(SeasonCase{2, std::uint64_t{2} << 20, false},
                                         SeasonCase{2, std::uint64_t{2} << 20, true},
                                         SeasonCase{4, std::uint64_t{7} << 19, false},
                                         SeasonCase{6, std::uint64_t{5} << 20, true}));

// A reduction over the years or the months of a (years, 12, y, x) stack, no
// view, of an anomaly from a broadcast climatology (either operand first),
// read whole or transposed: the walk takes whole blocks of the stack beside
// the climatology, and a maximum or mean read whole folds in one pass. Each
// block is decoded once through a cache of two, and the bits are those of
// the same tree over plain values. (Results this small are kept whole once
// asked twice; the parts of a larger one, each decoding every month's blocks
// again, need more input than a test holds: the benchmarks show those.)
struct AnomalyCase {
  const char* kind;
  std::uint64_t axis;
  bool climatology_first;
  bool transposed;
};

class DecodeOnceAnomaly : public testing::TestWithParam<AnomalyCase> {};

TEST_P(DecodeOnceAnomaly, EveryBlockOnceAndTheSameBits) {
  const AnomalyCase& c = GetParam();
  const std::uint64_t years = 4, y = 8, x = 1024;
  const U64s shape{years, 12, y, x};
  std::vector<double> values(product(shape));
  for (std::uint64_t i = 0; i < values.size(); ++i)
    values[i] = static_cast<double>((i * 2654435761u) >> 22) / 7.0;
  const ArrayStorageAny plain = plain_from(values, shape);
  storage::ArrayParams params;
  const std::uint32_t block[] = {1, 1, 4, static_cast<std::uint32_t>(x)};
  params.set_block_shape(block);
  params.read_size = 2048;
  storage::ReadContext build;
  const ArrayStorageAny leaf = Array(plain).compact_with(params, build).storage();
  const std::uint64_t nblocks = years * 12 * (y / 4);
  std::vector<double> months(12 * y * x);
  for (std::uint64_t i = 0; i < months.size(); ++i)
    months[i] = static_cast<double>(i % 37) / 3.0;
  const ArrayStorageAny clim = storage::make_any<Broadcast>(
      storage::make_any<InsertAxis>(plain_from(months, U64s{12, y, x}), std::uint64_t{0}), shape);
  const auto reduced = [&](const ArrayStorageAny& stack) {
    const auto subtract = nuv::ops::dispatch_table<"subtract", 2>();
    const ArrayStorageAny anomaly = c.climatology_first ? apply_binary(subtract, clim, stack)
                                                        : apply_binary(subtract, stack, clim);
    const std::string kind = c.kind;
    const ArrayStorageAny r =
        kind == "var"    ? reduce(nuv::ops::dispatch_table<"var", 1, reduction::VarianceArgs>(),
                                  anomaly, reduction::VarianceArgs{{c.axis}, 0.0})
        : kind == "mean" ? reduce(nuv::ops::dispatch_table<"mean", 1, reduction::AxesArgs>(),
                                  anomaly, axes({c.axis}))
                         : reduce(nuv::ops::dispatch_table<"max", 1, reduction::AxesArgs>(),
                                  anomaly, axes({c.axis}));
    const std::uint64_t order[] = {2, 1, 0};
    return c.transposed ? storage::make_any<PermuteAxes>(r, order) : r;
  };
  const ArrayStorageAny node = reduced(leaf);
  const RegionVec whole = storage::full_region(node.shape());
  TestBuffer got(product(U64s(node.shape().begin(), node.shape().end())) * sizeof(double));
  const auto read = [&](auto& ctx) { Array(node).to_ndarray_buf(whole.span(), got.span(), ctx); };
  EXPECT_EQ(decodes_of(read, 2, 4 * x * sizeof(double)), nblocks);
  storage::ReadContext ctx;
  EXPECT_EQ(got.bytes(), read_all(reduced(plain), ctx));
}

INSTANTIATE_TEST_SUITE_P(Kinds, DecodeOnceAnomaly,
                         testing::Values(AnomalyCase{"var", 0, false, false},
                                         AnomalyCase{"var", 0, true, false},
                                         AnomalyCase{"mean", 0, false, false},
                                         AnomalyCase{"var", 0, false, true},
                                         AnomalyCase{"mean", 0, true, true},
                                         AnomalyCase{"max", 1, false, true},
                                         AnomalyCase{"max", 1, true, false},
                                         AnomalyCase{"mean", 1, false, true}));

// The variance over the months of a stack's anomaly, read transposed under an
// element-wise step: the result, past a chunk of the reader, is folded whole
// in parts of its own before it is written transposed. Each part takes every
// month's blocks under it; the parts' own plan keeps them decoded until the
// next part comes back to them, each decoded once, where parts planned by no
// one decoded them once per part.
TEST(DecodeOnceAnomaly, AVarianceOverTheMonthsReadTransposedDecodesEachBlockOnce) {
  const std::uint64_t years = 2, months = 3, y = 1024, x = 1344;
  const U64s shape{years, months, y, x};
  std::vector<float> values(product(shape));
  for (std::uint64_t i = 0; i < values.size(); ++i)
    values[i] = static_cast<float>((i * 2654435761u) >> 24);
  const ArrayStorageAny plain = plain_from(values, shape);
  storage::ArrayParams params;
  const std::uint32_t block[] = {1, 1, 128, static_cast<std::uint32_t>(x)};
  params.set_block_shape(block);
  storage::ReadContext build;
  const ArrayStorageAny leaf = Array(plain).compact_with(params, build).storage();
  const std::uint64_t nblocks = years * months * (y / 128);
  const ArrayStorageAny clim = storage::make_any<Broadcast>(
      storage::make_any<InsertAxis>(
          plain_from(std::vector<float>(months * y * x, 3.0F), U64s{months, y, x}),
          std::uint64_t{0}),
      shape);
  const auto tree = [&](const ArrayStorageAny& stack) {
    const ArrayStorageAny anomaly =
        apply_binary(nuv::ops::dispatch_table<"subtract", 2>(), stack, clim);
    const ArrayStorageAny var =
        reduce(nuv::ops::dispatch_table<"var", 1, reduction::VarianceArgs>(), anomaly,
               reduction::VarianceArgs{{1}, 0.0});
    const std::uint64_t order[] = {2, 1, 0};
    const ArrayStorageAny twice = storage::Scalar::make<double>(2.0, U64s{x, y, years});
    return apply_binary(nuv::ops::dispatch_table<"multiply", 2>(),
                        storage::make_any<PermuteAxes>(var, order), twice);
  };
  const ArrayStorageAny node = tree(leaf);
  const RegionVec whole = storage::full_region(node.shape());
  TestBuffer got(years * y * x * node.dtype().itemsize());
  const auto read = [&](auto& ctx) { Array(node).to_ndarray_buf(whole.span(), got.span(), ctx); };
  EXPECT_EQ(decodes_of(read, 2, 128 * x * sizeof(float)), nblocks);
  storage::ReadContext ctx;
  EXPECT_EQ(got.bytes(), read_all(tree(plain), ctx));
}

}  // namespace
