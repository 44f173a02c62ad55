// Reads through one context that come back to the same blocks call after call
// (a point's time series, windows) inside one row band of a lazy tree over
// two compressed arrays: each block is decoded at most twice in all (once
// more than a single call decodes it), a read larger than the cache between
// them leaves them decoded, and a single read still decodes each block once.
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nuv/array.hpp"
#include "nuv/ops/registry.hpp"
#include "reduction_fixtures.hpp"

using namespace nuv;
using namespace nuv::test;
using U64s = std::vector<std::uint64_t>;

namespace {

// (T, Y, X) float32 sources in blocks of 4 x 8 x 16 (2 KiB).
const U64s kShape{48, 64, 64};
const std::vector<std::uint32_t> kBlock{4, 8, 16};
constexpr std::uint64_t kBlockBytes = 4 * 8 * 16 * 4;

// Read in chunks of two blocks.
ArrayStorageAny compressed(std::vector<float> values) {
  storage::ArrayParams params;
  params.set_block_shape(kBlock);
  params.read_size = 2 * kBlockBytes;
  storage::ReadContext ctx;
  return Array(plain_from(values, kShape)).compact_with(params, ctx).storage();
}

struct ReadCase {
  std::string name;
  std::uint64_t band_rows;   // the band's rows from row 8, a multiple of the block's
  std::uint64_t rows, cols;  // of one read inside the band: 1 x 1 is a point's series
  bool index = false;        // the normalised difference rather than the difference
  std::uint64_t width = 0;   // the columns from 0 the reads keep to; 0: all of them
};

// Distinct, exactly representable values: i mod `period`, scaled and shifted.
std::vector<float> values(std::uint64_t period, std::uint64_t scale, std::uint64_t shift) {
  std::vector<float> out(product(kShape));
  for (std::uint64_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<float>(i % period * scale + shift);
  return out;
}

ArrayStorageAny difference(const ArrayStorageAny& a, const ArrayStorageAny& b) {
  return apply_binary(ops::dispatch_table<"subtract", 2>(), b, a);
}

// (b - a) / (b + a), as a vegetation index is written: it reads each source
// twice over the region of a call.
ArrayStorageAny normalised_difference(const ArrayStorageAny& a, const ArrayStorageAny& b) {
  return apply_binary(ops::dispatch_table<"divide", 2>(), difference(a, b),
                      apply_binary(ops::dispatch_table<"add", 2>(), b, a));
}

class ContextReuse : public testing::TestWithParam<ReadCase> {
 protected:
  std::vector<float> a_values = values(1009, 1, 1), b_values = values(997, 3, 2);
  ArrayStorageAny tree = (GetParam().index ? normalised_difference : difference)(
      compressed(a_values), compressed(b_values));
  storage::ReadContext ctx;
  std::mt19937_64 random{GetParam().band_rows * 100 + GetParam().cols};

  void SetUp() override {
    // A cache scaled to the data: calls share 8 KiB (4 blocks) and the band's
    // blocks of both sources fit beside that.
    ctx.block_cache() =
        codec::DecodedBlockCache(4, (band_blocks() + 8) * kBlockBytes, 4 * kBlockBytes);
  }

  // Of both sources.
  std::uint64_t band_blocks() const {
    return 2 * kShape[0] / kBlock[0] * GetParam().band_rows / kBlock[1] * width() / kBlock[2];
  }
  std::uint64_t width() const { return GetParam().width == 0 ? kShape[2] : GetParam().width; }

  // One call: the region read through the context, checked against the
  // tree's values; returns the blocks it decoded.
  std::uint64_t read(const RegionVec& region) {
    const std::uint64_t before = ctx.counts().decoded_blocks;
    std::uint64_t count = 1;
    for (auto r : region)
      count *= r.len();
    TestBuffer out(count * 4);
    {
      const read::Job job(ctx);
      Array(tree).to_ndarray_buf(region.span(), out.span(), ctx);
    }
    std::vector<float> got(count);
    std::memcpy(got.data(), out.span().data(), count * 4);
    std::uint64_t k = 0;
    for (std::uint64_t t = region[0].start; t < region[0].end; ++t)
      for (std::uint64_t y = region[1].start; y < region[1].end; ++y)
        for (std::uint64_t x = region[2].start; x < region[2].end; ++x, ++k) {
          const std::uint64_t i = (t * kShape[1] + y) * kShape[2] + x;
          const float diff = b_values[i] - a_values[i];
          const float expected = GetParam().index ? diff / (b_values[i] + a_values[i]) : diff;
          EXPECT_EQ(std::memcmp(&got[k], &expected, 4), 0) << t << " " << y << " " << x;
        }
    EXPECT_LE(ctx.block_cache().held_bytes(), ctx.block_cache().max_bytes());
    return ctx.counts().decoded_blocks - before;
  }

  // Reads at random places inside the band, one call each; their decodes.
  std::uint64_t calls(int count) {
    const ReadCase& c = GetParam();
    std::uniform_int_distribution<std::uint64_t> row(8, 8 + c.band_rows - c.rows);
    std::uniform_int_distribution<std::uint64_t> col(0, width() - c.cols);
    std::uint64_t decodes = 0;
    for (int i = 0; i < count; ++i) {
      const std::uint64_t y = row(random), x = col(random);
      decodes += read(RegionVec{{0, kShape[0]}, {y, y + c.rows}, {x, x + c.cols}});
    }
    return decodes;
  }

  std::uint64_t read_everything() { return read(storage::full_region(tree.shape())); }
};

// A call whose tree reads a source twice over a region larger than the
// call's share decodes its blocks twice, as any single read of it does; the
// calls after it once more at most.
TEST_P(ContextReuse, RepeatedReadsDecodeEachBlockAtMostTwice) {
  EXPECT_LE(calls(40), (GetParam().index ? 3 : 2) * band_blocks());
  EXPECT_EQ(calls(40), 0u) << "the band stays decoded";
}

TEST_P(ContextReuse, AReadLargerThanTheCacheLeavesThemDecoded) {
  calls(40);
  ASSERT_EQ(calls(10), 0u);
  const std::uint64_t all_blocks = 2 * product(kShape) * 4 / kBlockBytes;
  ASSERT_GT(all_blocks * kBlockBytes, 2 * ctx.block_cache().max_bytes());
  // One pass decodes each block it does not find kept once, and passes
  // through again.
  EXPECT_EQ(read_everything(), all_blocks - band_blocks());
  EXPECT_LE(read_everything(), all_blocks - band_blocks());
  EXPECT_EQ(calls(40), 0u);
}

INSTANTIATE_TEST_SUITE_P(Reads, ContextReuse,
                         testing::Values(ReadCase{"PointSeries", 8, 1, 1},
                                         ReadCase{"PointSeriesTwoBlockRows", 16, 1, 1},
                                         ReadCase{"Windows", 16, 5, 20},
                                         ReadCase{"RowsAcrossTheBand", 8, 2, 64},
                                         ReadCase{"IndexPointSeries", 8, 1, 1, true},
                                         ReadCase{"IndexWindows", 16, 5, 20, true},
                                         // A call that reads each block twice
                                         // widens its share to the whole cache:
                                         // what calls come back to is still
                                         // protected within the cache's own limits.
                                         ReadCase{"IndexPointSeriesInOneBlockColumn", 8, 1, 1,
                                                  true, 16}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
