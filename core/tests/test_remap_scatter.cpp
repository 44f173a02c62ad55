// Materialising reshapes, alone and among other views, decodes each source
// block once whatever the output's chunks, gives the values an element-wise
// read gives, and keeps its buffers within the memory budget.
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nuv/array.hpp"
#include "nuv/ops/shape_ops/insert_axis.hpp"
#include "nuv/ops/shape_ops/permute_axes.hpp"
#include "nuv/ops/shape_ops/remove_axis.hpp"
#include "nuv/ops/shape_ops/reshape.hpp"
#include "nuv/ops/shape_ops/slice.hpp"
#include "nuv/read/remap_scatter.hpp"
#include "storage_fixtures.hpp"

using namespace nuv;
using namespace nuv::test;
using namespace nuv::ops::shape_ops;
using storage::ReadContext;
using U64s = std::vector<std::uint64_t>;

namespace {

struct Compressed {
  ArrayStorageAny node;
  std::uint64_t nblocks;
  std::uint64_t block_bytes;
};

// An i32 iota in blocks of `block` that divide nothing evenly, read in chunks
// of `read_size` bytes, far smaller than a block.
Compressed compressed(const U64s& shape, std::vector<std::uint32_t> block,
                      std::uint64_t read_size) {
  storage::ArrayParams params;
  params.set_block_shape(block);
  params.read_size = read_size;
  ReadContext ctx;
  const Array plain(plain_from(iota_values<std::int32_t>(shape), shape));
  std::uint64_t nblocks = 1, block_bytes = sizeof(std::int32_t);
  for (std::size_t k = 0; k < shape.size(); ++k) {
    nblocks *= ceil_div(shape[k], block[k]);
    block_bytes *= block[k];
  }
  return {plain.compact_with(params, ctx).storage(), nblocks, block_bytes};
}

std::vector<std::byte> materialise(const ArrayStorageAny& node, storage::Region region,
                                   ReadContext& ctx) {
  TestBuffer out(storage::region_nitems(region) * node.dtype().itemsize());
  Array(node).to_ndarray_buf(region, out.span(), ctx);
  return out.bytes();
}

ArrayStorageAny reshape(const ArrayStorageAny& a, U64s shape) {
  return storage::make_any<Reshape>(a, shape);
}
ArrayStorageAny permute(const ArrayStorageAny& a, U64s axes) {
  return storage::make_any<PermuteAxes>(a, axes);
}
ArrayStorageAny slice(const ArrayStorageAny& a, std::vector<DimSlice> slices) {
  return storage::make_any<Slice>(a, slices);
}

struct RemapCase {
  std::string name;
  std::function<ArrayStorageAny(const ArrayStorageAny&)> make;
  // Large sub-regions read besides the whole, as (start, end) per axis.
  std::vector<RegionVec> regions;
  // Regions spread thinly over the source, read run by run.
  std::vector<RegionVec> thin_regions = {};
  // Blocks under the whole view.
  std::uint64_t whole_decodes = 35;
};

// (48, 40) i32 in 35 blocks of 7 x 9, read in chunks of 256 bytes; a decoded
// block cache that holds one block, so that a block decoded twice shows.
class RemapScatter : public testing::TestWithParam<RemapCase> {
 protected:
  Compressed source = compressed({48, 40}, {7, 9}, 256);
};

TEST_P(RemapScatter, EveryBlockDecodedOnceAndElementValues) {
  const ArrayStorageAny view = GetParam().make(source.node);
  std::vector<RegionVec> regions = GetParam().regions;
  regions.insert(regions.begin(), storage::full_region(view.shape()));
  for (const RegionVec& region : regions) {
    ReadContext ctx;
    ctx.block_cache() = codec::DecodedBlockCache(1, source.block_bytes);
    const auto got = materialise(view, region.span(), ctx);
    EXPECT_EQ(got, element_by_element(view, region.span())) << region_text(region.span());
    if (region == storage::full_region(view.shape())) {
      EXPECT_EQ(ctx.counts().decoded_blocks, GetParam().whole_decodes);
    } else {
      EXPECT_LE(ctx.counts().decoded_blocks, source.nblocks) << region_text(region.span());
    }
  }
  // Runs read one by one find the blocks they share in a cache that holds
  // the blocks of one row of blocks.
  for (const RegionVec& region : GetParam().thin_regions) {
    ReadContext ctx;
    ctx.block_cache() = codec::DecodedBlockCache(5, 5 * source.block_bytes);
    const auto got = materialise(view, region.span(), ctx);
    EXPECT_EQ(got, element_by_element(view, region.span())) << region_text(region.span());
    EXPECT_LE(ctx.counts().decoded_blocks, source.nblocks) << region_text(region.span());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Trees, RemapScatter,
    testing::Values(
        RemapCase{"Flatten",
                  [](const ArrayStorageAny& a) { return reshape(a, {1920}); },
                  {{{13, 1901}}, {{0, 41}}}},
        RemapCase{"OtherRowWidth",
                  [](const ArrayStorageAny& a) {
                    return reshape(a, {96, 20});
                  },
                  {{{3, 90}, {0, 20}}, {{5, 90}, {1, 19}}},
                  {{{0, 96}, {7, 8}}, {{11, 80}, {2, 4}}}},
        RemapCase{"WiderRows",
                  [](const ArrayStorageAny& a) {
                    return reshape(a, {30, 64});
                  },
                  {{{2, 29}, {5, 61}}}},
        RemapCase{"ThreeAxes",
                  [](const ArrayStorageAny& a) {
                    return reshape(a, {6, 8, 40});
                  },
                  {{{1, 6}, {3, 8}, {0, 40}}, {{0, 6}, {1, 7}, {2, 39}}}},
        RemapCase{"TransposeThenReshape",
                  [](const ArrayStorageAny& a) {
                    return reshape(permute(a, {1, 0}), {80, 24});
                  },
                  {{{4, 77}, {3, 20}}}},
        RemapCase{"ReshapeThenTranspose",
                  [](const ArrayStorageAny& a) {
                    return permute(reshape(a, {96, 20}), {1, 0});
                  },
                  {{{1, 19}, {5, 93}}}},
        RemapCase{"SliceOfReshape",
                  [](const ArrayStorageAny& a) {
                    return slice(reshape(a, {96, 20}), {DimSlice{5, 91, 1}, DimSlice{2, 18, 1}});
                  },
                  {{{0, 86}, {1, 15}}}},
        RemapCase{"ReshapeOfSlice",
                  [](const ArrayStorageAny& a) {
                    return reshape(slice(a, {DimSlice{3, 45, 1}, DimSlice{4, 36, 1}}), {64, 21});
                  },
                  {{{9, 60}, {0, 21}}},
                  {},
                  28},
        RemapCase{"AxesAroundReshape",
                  [](const ArrayStorageAny& a) {
                    const auto inserted = storage::make_any<InsertAxis>(a, 1);
                    return storage::make_any<RemoveAxis>(reshape(inserted, {1, 96, 20}), U64s{0});
                  },
                  {{{10, 80}, {3, 17}}}}),
    [](const auto& info) { return info.param.name; });

// Blocks larger than a walk's chunk are read in pieces, one block after
// another: each is still decoded once, and no buffer passes the chunk size.
TEST(RemapScatterBudget, BlocksLargerThanAChunkStayWithinIt) {
  const std::uint64_t rows = 8192, cols = 1024;
  const Compressed source = compressed({rows, cols}, {4096, 1024}, 1 << 16);
  ASSERT_GT(source.block_bytes, read::kScatterChunkBytes);
  const ArrayStorageAny view = permute(reshape(source.node, {rows * 2, cols / 2}), {1, 0});
  ReadContext ctx;
  const auto got = materialise(view, storage::full_region(view.shape()).span(), ctx);
  EXPECT_EQ(ctx.counts().decoded_blocks, source.nblocks);
  std::vector<std::int32_t> values(rows * cols);
  std::memcpy(values.data(), got.data(), got.size());
  for (std::uint64_t i : {std::uint64_t{0}, std::uint64_t{777}, rows * cols - 1}) {
    // Output (c, r) holds reshaped element (r, c), i.e. source position r * cols / 2 + c.
    const std::uint64_t r = i % (rows * 2), c = i / (rows * 2);
    EXPECT_EQ(values[i], static_cast<std::int32_t>(r * (cols / 2) + c + 1)) << i;
  }
  for (std::uint64_t capacity : ctx.pool().free_capacities(alignof(std::int32_t)))
    EXPECT_LE(capacity, read::kScatterChunkBytes);
}

}  // namespace
