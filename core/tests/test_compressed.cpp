// Compressed reads: every region of small arrays with edge blocks, the
// whole-block fast path, which blocks a read decodes and in what order, and
// tables that disagree with their node. Also the block walk underneath.
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "error_fixtures.hpp"
#include "nuv/shape/iter/block.hpp"
#include "nuv/storage/compressed.hpp"
#include "storage_fixtures.hpp"

using namespace nuv;
using namespace nuv::storage;
using nuv::test::expect_error;
using nuv::test::TestBuffer;

namespace {

// Cuts the plain bytes into a block table and wraps it in a Compact node with the same block
// shape, so table and node agree. Blocks numbered in `poisoned` get a location that fails with
// InvalidArchive when decoded. Tests that count pool buffers pass an empty filter list instead of
// the ByteShuffle default, because undoing a filter may itself borrow from the pool.
ArrayStorageAny make_compact(const std::vector<std::byte>& whole,
                             std::span<const std::uint64_t> shape,
                             std::span<const std::uint32_t> block, const Dtype& dtype,
                             const codec::FilterList& filters = {codec::Filter::ByteShuffle},
                             const std::vector<std::uint64_t>& poisoned = {}) {
  ArrayParams params;
  params.set_block_shape(block);
  return make_any<Compact>(test::manual_table(whole, shape, block, dtype, filters, poisoned),
                           DimDyn(shape), params);
}

// Calls f(region) for every sub-box of the shape, empty ones included.
void for_each_region(std::span<const std::uint64_t> shape, auto&& f) {
  RegionVec region;
  region.resize(shape.size());
  // The lambda receives itself as `self` because it cannot name itself while recursing. Each level
  // fixes one axis, and f runs once the last is set. With no axes, f runs once with an empty
  // region.
  auto rec = [&](auto&& self, std::size_t k) -> void {
    if (k == shape.size()) return f(region.span());
    // Both bounds reach shape[k] itself, so an axis of length n gives (n + 1)(n + 2) / 2 ranges.
    // Shape (5, 7) makes 21 * 36 = 756 regions, and an axis of length 0 still gives the single
    // range 0..0.
    for (std::uint64_t s = 0; s <= shape[k]; ++s) {
      for (std::uint64_t t = s; t <= shape[k]; ++t) {
        region[k] = {s, t};
        self(self, k + 1);
      }
    }
  };
  rec(rec, 0);
}

// One array layout to read exhaustively. Shape and block must have the same rank, and the name
// becomes the test's suffix, so it must be unique and hold just letters, digits and underscores.
struct ExhaustiveCase {
  const char* name;
  std::vector<std::uint64_t> shape;
  std::vector<std::uint32_t> block;
  DtypeScalarKind kind;
};

class CompressedEveryRegion : public ::testing::TestWithParam<ExhaustiveCase> {};

TEST_P(CompressedEveryRegion, MatchesThePlainReference) {
  const auto& c = GetParam();
  const Dtype dtype = Dtype::scalar(c.kind);
  std::vector<std::byte> whole(test::product(c.shape) * dtype.itemsize());
  // Since 7 is odd, the low byte takes 256 different values before it repeats, so a shifted or
  // misplaced element shows up. Results are compared as bytes, so float patterns that happen to be
  // NaN do no harm.
  for (std::size_t i = 0; i < whole.size(); ++i)
    whole[i] = std::byte(i * 7 + 3);
  const auto node = make_compact(whole, c.shape, c.block, dtype);
  // One context serves all regions of a case, so later reads also exercise blocks that earlier
  // ones left in the cache.
  ReadContext ctx;
  std::size_t regions = 0;
  for_each_region(c.shape, [&](Region region) {
    ++regions;
    // A failed ASSERT here returns from the lambda alone; the enumeration goes on and reports
    // further regions.
    ASSERT_EQ(test::read_region(node, region, ctx),
              test::reference_region(whole, c.shape, dtype.itemsize(), region))
        << region_text(region);
  });
  // Guards against passing with nothing compared. Even the zero-axis case (0, 4) yields 1 * 15
  // regions.
  EXPECT_GT(regions, 1u);
  // Every read gave its scratch buffer back.
  EXPECT_LE(ctx.pool().free_count(dtype.alignment()), 1u);
}

// The layouts differ in how blocks meet the array's edge: (5, 7) in (2, 3) leaves partial blocks
// on both axes, (4, 6) in (2, 3) leaves none, and the row_runs cases have blocks as wide as the
// trailing axis, so whole blocks can be contiguous in the output.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompressedEveryRegion,
    ::testing::Values(ExhaustiveCase{"edges_2d_u16", {5, 7}, {2, 3}, DtypeScalarKind::U16},
                      ExhaustiveCase{"exact_2d_f64", {4, 6}, {2, 3}, DtypeScalarKind::F64},
                      ExhaustiveCase{"whole_axis_2d_u8", {3, 5}, {3, 2}, DtypeScalarKind::U8},
                      ExhaustiveCase{
                          "edges_3d_c64", {3, 4, 5}, {2, 3, 2}, DtypeScalarKind::ComplexF64},
                      ExhaustiveCase{"ones_3d_i32", {2, 3, 2}, {1, 1, 1}, DtypeScalarKind::I32},
                      ExhaustiveCase{"zero_axis_2d", {0, 4}, {1, 3}, DtypeScalarKind::U32},
                      ExhaustiveCase{"row_runs_2d_f32", {7, 4}, {2, 4}, DtypeScalarKind::F32},
                      ExhaustiveCase{"row_runs_3d_u16", {3, 5, 3}, {1, 2, 3}, DtypeScalarKind::U16},
                      ExhaustiveCase{"one_d", {11}, {4}, DtypeScalarKind::F32}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty shape has a product of one: a single element in a single block. The free count of zero
// afterwards shows that no scratch buffer was borrowed and handed back.
TEST(Compressed, ZeroDimensionalDecodesBlockZeroIntoTheBuffer) {
  const std::vector<double> value = {-4.25};
  const auto node =
      make_compact(test::to_bytes(value), {}, {}, Dtype::scalar(DtypeScalarKind::F64), {});
  ReadContext ctx;
  TestBuffer out(8);
  node.read_data({}, out.span(), ctx);
  EXPECT_EQ(out.as<double>(), value);
  EXPECT_EQ(ctx.pool().free_count(8), 0u);
}

// Shape (6, 6) in (4, 4) blocks: grid 2 x 2, blocks numbered 0 1 / 2 3.
class SixBySix : public ::testing::Test {
 protected:
  const std::uint64_t shape[2] = {6, 6};
  const std::uint32_t block[2] = {4, 4};
  const Dtype dtype = Dtype::scalar(DtypeScalarKind::I32);
  // Members are initialised in declaration order: `values` reads `shape`, and `whole` reads
  // `values`, so these must stay below what they use.
  std::vector<std::int32_t> values = test::iota_values<std::int32_t>(shape);
  std::vector<std::byte> whole = test::to_bytes(values);

  ArrayStorageAny node(const std::vector<std::uint64_t>& poisoned = {}) {
    // No filters: the decoder then takes nothing from the pool, so the pool
    // shows whether the read took a scratch buffer.
    return make_compact(whole, shape, block, dtype, {}, poisoned);
  }
  // The 4 is the item size of I32 and must change together with `dtype`.
  std::vector<std::byte> expected(Region region) {
    return test::reference_region(whole, shape, 4, region);
  }
};

TEST_F(SixBySix, GridAndNumbers) {
  const auto n = node();
  const auto* compact = n.as_compact();
  ASSERT_NE(compact, nullptr);
  EXPECT_EQ(compact->block_grid(), (DimDyn{2, 2}));
  const std::uint64_t positions[][2] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
  // Numbers run row-major over the grid: position (1, 0) is 1 * 2 + 0 = 2.
  for (std::uint64_t b = 0; b < 4; ++b)
    EXPECT_EQ(compact->block_number(positions[b]), b);
  EXPECT_EQ(n.block_shape(), (BlockShape{4, 4}));
}

TEST_F(SixBySix, WholeBlockDecodesStraightIntoTheBuffer) {
  const auto n = node();
  ReadContext ctx;
  // Exactly block 0: the output is 4 * 4 * 4 = 64 bytes in the block's own layout, so it can serve
  // as the decode target.
  const IndexRange region[] = {{0, 4}, {0, 4}};
  EXPECT_EQ(test::read_region(n, region, ctx), expected(region));
  EXPECT_EQ(ctx.pool().free_count(4), 0u) << "the fast path takes no scratch buffer";
}

TEST_F(SixBySix, EdgeBlockTakesTheGeneralPathAndNeverCopiesPadding) {
  const auto n = node();
  ReadContext ctx;
  // Block 3 holds 2 x 2 real elements and the rest is padding. The output has 16 bytes while the
  // decoded block has 64, so it cannot be decoded in place.
  const IndexRange region[] = {{4, 6}, {4, 6}};
  EXPECT_EQ(test::read_region(n, region, ctx), expected(region));
  EXPECT_NE(ctx.block_cache().find(n.as_compact()->table().id(), 3), nullptr)
      << "decoded into the context's block cache";
}

TEST_F(SixBySix, PartOfOneBlockUsesTheBlockCache) {
  const auto n = node();
  ReadContext ctx;
  // These 8 elements lie contiguously in block 0, but a block is decoded as a unit, so its 16
  // elements need somewhere other than the 32-byte output.
  const IndexRange region[] = {{1, 3}, {0, 4}};
  EXPECT_EQ(test::read_region(n, region, ctx), expected(region));
  EXPECT_NE(ctx.block_cache().find(n.as_compact()->table().id(), 0), nullptr);
  EXPECT_EQ(ctx.pool().free_count(4), 0u) << "no pool buffer for cacheable blocks";
}

// Regions inside a block that was decoded before are served from the
// context's cache entry rather than decoded again.
TEST_F(SixBySix, LaterRegionsOfADecodedBlockComeFromTheCache) {
  const auto n = node();
  ReadContext ctx;
  const IndexRange first[] = {{0, 2}, {0, 3}};
  // Shares no element with `first`, so its values can come from the cache only if the first read
  // kept the whole block rather than just the part it copied out.
  const IndexRange second[] = {{2, 4}, {1, 4}};
  EXPECT_EQ(test::read_region(n, first, ctx), expected(first));
  const auto id = n.as_compact()->table().id();
  const std::byte* cached = ctx.block_cache().find(id, 0);
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(test::read_region(n, second, ctx), expected(second));
  EXPECT_EQ(ctx.block_cache().find(id, 0), cached) << "same entry, not decoded again";
}

// Poisoned blocks fail when decoded, so success shows which blocks a read
// leaves alone, and the first error shows the order.
TEST_F(SixBySix, DecodesOnlyOverlappingBlocks) {
  const IndexRange region[] = {{2, 6}, {0, 4}};  // blocks 0 and 2
  ReadContext ctx;
  EXPECT_EQ(test::read_region(node({1, 3}), region, ctx), expected(region));
  try {
    // The same context already holds block 2 of the previous node. The cache must keep the two
    // tables apart by id, or that copy would be served here and hide the failure.
    test::read_region(node({2}), region, ctx);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidArchive);
  }
}

TEST_F(SixBySix, BlockZeroIsDecodedBeforeBlockTwo) {
  // Block 0 holds garbage (a codec error), block 2 an invalid location.
  auto table = test::manual_table(whole, shape, block, dtype, {}, {2});
  // The bytes are copied before one is changed. Inverting the byte at block 0's stored offset
  // leaves its location valid, so the failure comes from the codec and not from the location
  // check.
  auto garbage = std::make_shared<std::vector<std::byte>>(table.data().begin(), table.data().end());
  (*garbage)[table.locations()[0].offset[0]] ^= std::byte{0xFF};
  const BlockTable corrupt(garbage, *garbage, table.locations(), 4, 16, dtype, {});
  ArrayParams params;
  params.set_block_shape(block);
  // The corrupted table takes its bytes from `garbage` and its locations from `table`, so the
  // node's owner pointer holds both tables for as long as the node lives.
  const auto n = make_any<Compact>(
      BlockTable(std::make_shared<std::pair<BlockTable, BlockTable>>(table, corrupt),
                 corrupt.data(), corrupt.locations(), 4, 16, dtype, {}),
      DimDyn(shape), params);
  ReadContext ctx;
  const IndexRange region[] = {{2, 6}, {0, 4}};
  try {
    test::read_region(n, region, ctx);
    FAIL();
  } catch (const Error& e) {
    // The error kind reveals the order: had block 2 been tried first, its bad location would have
    // raised InvalidArchive.
    EXPECT_EQ(e.kind(), ErrorKind::CodecError) << e.message();
  }
  // A failed decode leaves nothing in the cache: the next read fails again.
  EXPECT_EQ(ctx.block_cache().find(n.as_compact()->table().id(), 0), nullptr);
  EXPECT_THROW(test::read_region(n, region, ctx), Error);
}

// Whole blocks spanning the region's trailing axes are runs of the output and
// are decoded straight into it; the edge block still goes through the cache.
TEST(Compressed, WholeBlocksThatAreRunsOfTheOutputDecodeInPlace) {
  const std::uint64_t shape[] = {5, 4};
  const std::uint32_t block[] = {2, 4};
  const Dtype dtype = Dtype::scalar(DtypeScalarKind::I32);
  const std::vector<std::byte> whole = test::to_bytes(test::iota_values<std::int32_t>(shape));
  const auto n = make_compact(whole, shape, block, dtype);
  ReadContext ctx;
  // The grid is 3 x 1. Blocks 0 and 1 fill output bytes 0..32 and 32..64. Block 2 has just row 4,
  // and decoding its 32 bytes at offset 64 would overrun the 80-byte output.
  const IndexRange region[] = {{0, 5}, {0, 4}};
  EXPECT_EQ(test::read_region(n, region, ctx), test::reference_region(whole, shape, 4, region));
  const auto id = n.as_compact()->table().id();
  EXPECT_EQ(ctx.block_cache().find(id, 0), nullptr);
  EXPECT_EQ(ctx.block_cache().find(id, 1), nullptr);
  EXPECT_NE(ctx.block_cache().find(id, 2), nullptr);
}

// Exhaustive over regions: with one poisoned block, a read fails exactly when
// its region overlaps that block.
TEST(Compressed, EveryRegionDecodesExactlyTheBlocksItTouches) {
  const std::uint64_t shape[] = {5, 7};
  const std::uint32_t block[] = {2, 3};
  const Dtype dtype = Dtype::scalar(DtypeScalarKind::U8);
  std::vector<std::byte> whole(35, std::byte{1});
  // Shared by the nine nodes, so blocks cached for one table must not answer for another. A
  // poisoned block fails to decode and is not cached, so it fails again for each region that
  // touches it.
  ReadContext ctx;
  for (std::uint64_t poisoned = 0; poisoned < 9; ++poisoned) {
    const auto node = make_compact(whole, shape, block, dtype, {}, {poisoned});
    // The grid is 3 x 3, so number 5 is position (1, 2): rows 2..4 and columns 6..9, of which the
    // array has column 6.
    const std::uint64_t pi = poisoned / 3, pj = poisoned % 3;
    for_each_region(shape, [&](Region r) {
      // The usual half-open overlap test, plus length checks. Without them the empty range 3..3
      // would count as touching rows 2..4, since 3 < 4 and 3 > 2.
      const bool touches = r[0].len() > 0 && r[1].len() > 0 && r[0].start < (pi + 1) * 2 &&
                           r[0].end > pi * 2 && r[1].start < (pj + 1) * 3 && r[1].end > pj * 3;
      bool failed = false;
      try {
        test::read_region(node, r, ctx);
      } catch (const Error& e) {
        // An error of another kind leaves `failed` false, so a touched block that fails for the
        // wrong reason is reported as a mismatch.
        failed = e.kind() == ErrorKind::InvalidArchive;
      }
      ASSERT_EQ(failed, touches) << region_text(r) << " block " << poisoned;
    });
  }
}

TEST(Compressed, EmptyRegionDecodesNothing) {
  const std::uint64_t shape[] = {4, 4};
  const std::uint32_t block[] = {2, 2};
  std::vector<std::byte> whole(16);
  const auto node =
      make_compact(whole, shape, block, Dtype::scalar(DtypeScalarKind::U8), {}, {0, 1, 2, 3});
  ReadContext ctx;
  // Rows 1..3 are not empty but the columns are, so the region has no elements and takes an empty
  // buffer. With all four blocks poisoned, decoding any of them would throw.
  const IndexRange region[] = {{1, 3}, {2, 2}};
  node.read_data(region, {}, ctx);
  EXPECT_EQ(ctx.pool().free_count(1), 0u);
}

// A node whose block shape disagrees with its table's block size: the read is
// refused with the buffer-size error instead of copying past the block.
TEST(Compressed, BlockShapeDisagreeingWithTheTableIsRefused) {
  const std::uint64_t shape[] = {4, 6};
  const std::uint32_t table_block[] = {2, 2};  // 4 elements per block
  const Dtype dtype = Dtype::scalar(DtypeScalarKind::U32);
  std::vector<std::byte> whole(24 * 4);
  ArrayParams params;
  const std::uint32_t node_block[] = {2, 3};  // claims 6 elements per block
  params.set_block_shape(node_block);
  const auto node = make_any<Compact>(test::manual_table(whole, shape, table_block, dtype, {}),
                                      DimDyn(shape), params);
  ReadContext ctx;
  // The node expects 6 * 4 = 24 bytes per block and the table decodes 4 * 4 = 16. Both read paths
  // must notice this: the first region matches a node block exactly, the second cuts across
  // blocks.
  for (const auto& region : {std::vector<IndexRange>{{0, 2}, {0, 3}},     // one whole block
                             std::vector<IndexRange>{{0, 4}, {1, 5}}}) {  // general path
    expect_error([&] { test::read_region(node, region, ctx); }, ErrorKind::InvalidBufferSize,
                 "Buffer size does not match block size: got 24, expected 16");
  }
}

// Shapes come from archive headers: a grid whose block numbers would wrap is
// refused when the node is made, not read as some other block.
TEST(Compressed, GridTooLargeForBlockNumbersIsRefused) {
  const std::uint64_t big = std::uint64_t{1} << 32;
  // Block (2^32, 0) would be number 2^64, that is block 0.
  const std::uint64_t shape[] = {big + 1, big};
  const std::uint32_t block[] = {1, 1};
  ArrayParams params;
  params.set_block_shape(block);
  const Dtype dtype = Dtype::scalar(DtypeScalarKind::U8);
  // The table has no bytes and no blocks, so the refusal has to come from the constructor's own
  // grid check, before anything is read.
  expect_error(
      [&] { Compact node(BlockTable(nullptr, {}, {}, 0, 1, dtype, {}), DimDyn(shape), params); },
      ErrorKind::InvalidArgument, "block grid [4294967297, 4294967296] holds too many blocks");
}

TEST(Compressed, RequestChecksComeFirst) {
  const std::uint64_t shape[] = {10, 4};
  const std::uint32_t block[] = {3, 4};
  const Dtype dtype = Dtype::scalar(DtypeScalarKind::F32);
  const auto node = make_compact(std::vector<std::byte>(160), shape, block, dtype);
  ReadContext ctx;
  // Needs 2 * 3 * 4 = 24 bytes. The second buffer below has that size, so it passes the size check
  // and is refused for its alignment.
  const IndexRange region[] = {{0, 2}, {0, 3}};
  TestBuffer small(20);
  try {
    node.read_data(region, small.span(), ctx);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(),
              "Unexpected buffer size 20 requested index [0..2, 0..3] with dtype f32 (required "
              "size: 24)");
  }
  TestBuffer misaligned(24, 2);
  try {
    node.read_data(region, misaligned.span(), ctx);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Buffer pointer is not aligned to required alignment 4 for dtype f32");
  }
}

TEST(Compressed, SpecKeepsTheTableBlockShape) {
  const std::uint64_t shape[] = {300, 200};
  const std::uint32_t block[] = {16, 8};
  const Dtype dtype = Dtype::scalar(DtypeScalarKind::F32);
  const auto node = make_compact(std::vector<std::byte>(300 * 200 * 4), shape, block, dtype);
  EXPECT_EQ(node.block_shape(), (BlockShape{16, 8}));
  // Counted in bytes: 16 * 8 elements of 4 bytes. The grid rounds up, 300 / 16 to 19 and 200 / 8
  // to 25.
  EXPECT_EQ(node.spec().block_size(), 512u);
  EXPECT_EQ(node.as_compact()->table().nblocks(), 19u * 25u);
}

// The walk against a brute-force list of the blocks that meet each box.
TEST(BlockOverlapWalk, VisitsEachOverlappingBlockOnceRowMajor) {
  const std::uint64_t block[] = {3, 2};
  for (std::uint64_t s0 = 0; s0 <= 8; ++s0)
    for (std::uint64_t t0 = s0; t0 <= 8; ++t0)
      for (std::uint64_t s1 = 0; s1 <= 5; ++s1)
        for (std::uint64_t t1 = s1; t1 <= 5; ++t1) {
          const std::uint64_t start[] = {s0, s1}, end[] = {t0, t1};
          std::vector<std::vector<std::uint64_t>> expected;  // i, j, off0, size0, off1, size1
          for (std::uint64_t i = 0; i * 3 < t0; ++i)
            for (std::uint64_t j = 0; j * 2 < t1; ++j) {
              // Clips block i to the box. For rows 2..7, block 0 gives offset 2 and size 1, block
              // 1 offset 0 and size 3, and block 2 offset 0 and size 1. An empty box gives no
              // entries, so the walk must then stop at its first next().
              const auto lo0 = std::max(s0, i * 3), hi0 = std::min(t0, i * 3 + 3);
              const auto lo1 = std::max(s1, j * 2), hi1 = std::min(t1, j * 2 + 2);
              if (lo0 < hi0 && lo1 < hi1) {
                expected.push_back({i, j, lo0 - i * 3, hi0 - lo0, lo1 - j * 2, hi1 - lo1});
              }
            }
          std::vector<std::vector<std::uint64_t>> seen;
          BlockOverlapWalk walk(start, end, block);
          while (walk.next()) {
            seen.push_back({walk.index()[0], walk.index()[1], walk.offset()[0], walk.size()[0],
                            walk.offset()[1], walk.size()[1]});
            // Where the overlap starts within the box: for s0 = 2, block 1 starts at row 3, which
            // is box row 1.
            EXPECT_EQ(walk.box_offset(0), walk.index()[0] * 3 + walk.offset()[0] - s0);
            EXPECT_EQ(walk.whole(), walk.size()[0] == 3 && walk.size()[1] == 2);
          }
          ASSERT_EQ(seen, expected) << s0 << ".." << t0 << ", " << s1 << ".." << t1;
        }
}

// With no axes there is one empty position, and `whole` holds because no axis falls short.
TEST(BlockOverlapWalk, ZeroAxesHaveOnePosition) {
  BlockOverlapWalk walk({}, {}, {});
  ASSERT_TRUE(walk.next());
  EXPECT_TRUE(walk.whole());
  EXPECT_FALSE(walk.next());
}

TEST(BlockOverlapWalk, HugeCoordinatesDoNotWrap) {
  // Here top is 2^64 - 1. Computing the end of block 1 as a 64-bit sum would give 0, so clipping
  // against it would lose the 5 elements, and stepping past the block could start over at 0.
  const std::uint64_t top = ~std::uint64_t{0};
  // The last block ends at 2^64, one past the largest coordinate.
  const std::uint64_t start[] = {top - 5}, end[] = {top}, block[] = {std::uint64_t{1} << 63};
  BlockOverlapWalk walk(start, end, block);
  ASSERT_TRUE(walk.next());
  EXPECT_EQ(walk.index()[0], 1u);
  EXPECT_EQ(walk.size()[0], 5u);
  EXPECT_EQ(walk.offset()[0], (top - 5) - (std::uint64_t{1} << 63));
  EXPECT_FALSE(walk.next());
}

}  // namespace
