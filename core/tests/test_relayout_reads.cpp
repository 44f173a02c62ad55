// Planned chunked reads of transposed and reshaped compressed arrays give the
// bytes the unplanned reads give, on odd block shapes and read sizes, while
// decoding each block a bounded number of times: compaction, materialisation
// of an element-wise tree, and a reduction. A small cache and budget stand in
// for the real ones, so that small arrays need plans.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nuv/array.hpp"
#include "nuv/ops/op2/arith.hpp"
#include "nuv/ops/registry.hpp"
#include "nuv/ops/shape_ops/permute_axes.hpp"
#include "nuv/ops/shape_ops/reshape.hpp"
#include "nuv/storage/compaction.hpp"
#include "nuv/storage/compressed.hpp"
#include "reduction_fixtures.hpp"

using namespace nuv;
using namespace nuv::test;
using namespace nuv::ops::shape_ops;
using U64s = std::vector<std::uint64_t>;
using U32s = std::vector<std::uint32_t>;

namespace {

constexpr std::uint64_t kCacheBytes = 4096;  // the share any call gets here
constexpr std::uint64_t kUnplanned = 0;      // no room for a plan: reads as they were

struct Outcome {
  std::vector<std::byte> bytes;
  std::uint64_t decodes;
  std::uint64_t stages;
};

Outcome run(std::uint64_t budget, const std::function<std::vector<std::byte>(ReadContext&)>& read) {
  ReadContext ctx;
  ctx.block_cache() = codec::DecodedBlockCache(1, kCacheBytes);
  nuv::read::Job job(ctx);
  job.set_memory_budget(budget);
  std::vector<std::byte> bytes = read(ctx);
  // A plan gives the cache back as it found it (keeping one entry of any size).
  EXPECT_EQ(ctx.block_cache().max_bytes(), kCacheBytes);
  EXPECT_TRUE(ctx.block_cache().held_bytes() <= kCacheBytes ||
              ctx.block_cache().entry_count() == 1);
  return {std::move(bytes), ctx.counts().decoded_blocks, ctx.counts().written_stages};
}

ArrayStorageAny compressed(const U64s& shape, const U32s& block, std::uint64_t read_size) {
  storage::ArrayParams params;
  params.set_block_shape(block);
  params.read_size = read_size;
  ReadContext ctx;
  return Array(plain_from(iota_values<double>(shape), shape)).compact_with(params, ctx).storage();
}

std::uint64_t nblocks(const ArrayStorageAny& a) {
  return a.as_compact()->table().nblocks();
}

std::vector<std::byte> materialise(const ArrayStorageAny& node, ReadContext& ctx) {
  const RegionVec region = storage::full_region(node.shape());
  TestBuffer out(product(node.shape()) * node.dtype().itemsize());
  Array(node).to_ndarray_buf(region.span(), out.span(), ctx);
  return out.bytes();
}

// Every encoded block of a compressed node, in block order.
std::vector<std::byte> encoded_blocks(const ArrayStorageAny& node) {
  const storage::BlockTable& table = node.as_compact()->table();
  std::vector<std::byte> out;
  for (std::uint64_t i = 0; i < table.nblocks(); ++i) {
    const auto block = table.encoded_block(i);
    out.insert(out.end(), block.begin(), block.end());
  }
  return out;
}

ArrayStorageAny transposed(const ArrayStorageAny& a) {
  return storage::make_any<PermuteAxes>(a, U64s{1, 0});
}

ArrayStorageAny add(const ArrayStorageAny& a, const ArrayStorageAny& b) {
  return apply_binary(nuv::ops::dispatch_table<"add", 2>(), a, b);
}

struct Layout {
  std::string name;
  U64s shape;
  U32s block;
  std::uint64_t read_size;
  bool row_blocks;  // full-width rows: the transposing compaction must be planned
};

class PlannedReads : public testing::TestWithParam<Layout> {
 protected:
  ArrayStorageAny source = compressed(GetParam().shape, GetParam().block, GetParam().read_size);
};

// Budgets that make the plan grouped (room for a sweep) and staged (not).
constexpr std::uint64_t kGrouped = 1 << 20;
constexpr std::uint64_t kStaged = 24 << 10;

TEST_P(PlannedReads, CompactingATransposeWritesTheSameBlocks) {
  const U64s& shape = GetParam().shape;
  const auto compact_t = [&](ReadContext& ctx) {
    storage::ArrayParams params;
    params.set_block_shape(U32s{3, static_cast<std::uint32_t>(shape[0])});
    params.read_size = 256;
    return encoded_blocks(Array(transposed(source)).compact_with(params, ctx).storage());
  };
  const Outcome unplanned = run(kUnplanned, compact_t);
  for (const std::uint64_t budget : {kGrouped, kStaged}) {
    const Outcome planned = run(budget, compact_t);
    EXPECT_EQ(planned.bytes, unplanned.bytes) << "budget " << budget;
    if (GetParam().row_blocks) {
      EXPECT_EQ(planned.stages, budget == kStaged ? 1u : 0u) << "budget " << budget;
    }
    // Source blocks at most twice, and the stage's (no more of them) too.
    EXPECT_LE(planned.decodes, 4 * nblocks(source)) << "budget " << budget;
  }
  if (GetParam().row_blocks) EXPECT_GT(unplanned.decodes, 8 * nblocks(source));
}

TEST_P(PlannedReads, ASumWithItsTransposeReadsTheSameValues) {
  if (GetParam().shape[0] != GetParam().shape[1]) GTEST_SKIP() << "square only";
  const auto sum_t = [&](ReadContext& ctx) {
    return materialise(add(source, transposed(source)), ctx);
  };
  const Outcome unplanned = run(kUnplanned, sum_t);
  const std::uint64_t n = GetParam().shape[0];
  const auto values = unplanned.bytes;
  for (std::uint64_t i = 0; i < n; i += 7) {
    for (std::uint64_t j = 0; j < n; j += 5) {
      double got;
      std::memcpy(&got, values.data() + (i * n + j) * sizeof(double), sizeof(double));
      EXPECT_EQ(got, static_cast<double>(i * n + j + 1 + j * n + i + 1));
    }
  }
  for (const std::uint64_t budget : {kGrouped, kStaged}) {
    const Outcome planned = run(budget, sum_t);
    EXPECT_EQ(planned.bytes, unplanned.bytes) << "budget " << budget;
    // s itself and s.T: each source block at most three times in all.
    EXPECT_LE(planned.decodes, 2 * nblocks(source) + 4 * nblocks(source)) << "budget " << budget;
  }
}

TEST_P(PlannedReads, ASumOfAReshapeFoldsTheSameValues) {
  const U64s& shape = GetParam().shape;
  if (shape[1] % 2 != 0) GTEST_SKIP() << "even rows only";
  const ArrayStorageAny reshaped =
      storage::make_any<Reshape>(source, U64s{shape[0] * 2, shape[1] / 2});
  const ArrayStorageAny total =
      reduce(nuv::ops::dispatch_table<"sum", 1, reduction::AxesArgs>(), reshaped, axes({0}));
  const auto read = [&](ReadContext& ctx) {
    const RegionVec region = storage::full_region(total.shape());
    return read_region(total, region.span(), ctx);
  };
  const Outcome unplanned = run(kUnplanned, read);
  const Outcome planned = run(kGrouped, read);
  EXPECT_EQ(planned.bytes, unplanned.bytes);
  EXPECT_LE(planned.decodes, 4 * nblocks(source));
}

INSTANTIATE_TEST_SUITE_P(Layouts, PlannedReads,
                         testing::Values(Layout{"FullWidthRows", {90, 90}, {7, 90}, 512, true},
                                         Layout{"OddTiles", {90, 90}, {13, 11}, 300, false},
                                         Layout{"Oblong", {96, 80}, {5, 80}, 256, true}),
                         [](const auto& info) { return info.param.name; });

// A stage goes to a file in $TMPDIR: where none can be made, the staged
// compaction says so, and a grouped one never needs it.
TEST(StagedReads, AMissingTemporaryDirectoryIsAnIoError) {
  const ArrayStorageAny source = compressed({90, 90}, {7, 90}, 512);
  const auto compact_t = [&](ReadContext& ctx) {
    storage::ArrayParams params;
    params.set_block_shape(U32s{3, 90});
    params.read_size = 256;
    return encoded_blocks(Array(transposed(source)).compact_with(params, ctx).storage());
  };
  const char* old = std::getenv("TMPDIR");
  const std::string kept = old != nullptr ? old : "";
  setenv("TMPDIR", "/nonexistent/nuv-stage", 1);
  const Outcome grouped = run(kGrouped, compact_t);
  EXPECT_EQ(grouped.stages, 0u);
  try {
    run(kStaged, compact_t);
    ADD_FAILURE() << "no error thrown";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Io);
    EXPECT_EQ(e.message(),
              "IO error: cannot create a temporary file in '/nonexistent/nuv-stage' to stage a "
              "re-layout: No such file or directory (os error 2)");
  }
  if (old != nullptr) {
    setenv("TMPDIR", kept.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  EXPECT_EQ(run(kStaged, compact_t).bytes, grouped.bytes);
}

// A reshape to another row width summed along its first axis: reshaped rows
// of full width are runs of the source, so the sum reads the source in its
// own order, with no stage even where the budget leaves no room to group.
struct ReshapedSum {
  std::string name;
  U64s shape;
  U32s block;
  std::uint64_t read_size;
  U64s reshaped;
};

class ReshapedSums : public testing::TestWithParam<ReshapedSum> {};

TEST_P(ReshapedSums, FoldRowsInOrderWithoutAStage) {
  const ReshapedSum& p = GetParam();
  // Values whose sums round, so that another fold order shows.
  std::vector<double> values(product(p.shape));
  for (std::size_t i = 0; i < values.size(); ++i)
    values[i] = 1.0 / static_cast<double>(i % 97 + 1) + static_cast<double>(i) * 1e-3;
  storage::ArrayParams params;
  params.set_block_shape(p.block);
  params.read_size = p.read_size;
  ReadContext build;
  const ArrayStorageAny source =
      Array(plain_from(values, p.shape)).compact_with(params, build).storage();
  const ArrayStorageAny total = reduce(nuv::ops::dispatch_table<"sum", 1, reduction::AxesArgs>(),
                                       storage::make_any<Reshape>(source, p.reshaped), axes({0}));
  const std::uint64_t rows = p.reshaped[0];
  const std::uint64_t width = values.size() / rows;
  std::vector<double> expected(width, 0.0);
  for (std::uint64_t r = 0; r < rows; ++r)
    for (std::uint64_t j = 0; j < width; ++j)
      expected[j] += values[r * width + j];
  for (const std::uint64_t budget : {kUnplanned, kStaged, kGrouped}) {
    const Outcome planned = run(budget, [&](ReadContext& ctx) {
      const RegionVec region = storage::full_region(total.shape());
      return read_region(total, region.span(), ctx);
    });
    EXPECT_EQ(typed_items<double>(planned.bytes), expected) << "budget " << budget;
    EXPECT_EQ(planned.stages, 0u) << "budget " << budget;
    EXPECT_LE(planned.decodes, 2 * nblocks(source)) << "budget " << budget;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ReshapedSums,
    testing::Values(ReshapedSum{"Halves", {90, 96}, {7, 96}, 2000, {180, 48}},
                    ReshapedSum{"Quarters", {90, 96}, {7, 96}, 3000, {360, 24}},
                    ReshapedSum{"OddTiles", {90, 96}, {13, 11}, 4000, {270, 32}},
                    ReshapedSum{"Wider", {96, 80}, {5, 80}, 1000, {48, 160}},
                    ReshapedSum{"FromThreeAxes", {6, 30, 40}, {2, 7, 40}, 8192, {360, 20}},
                    ReshapedSum{"ToThreeAxes", {60, 72}, {5, 72}, 1000, {90, 6, 8}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
