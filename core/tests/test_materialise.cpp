// Materialisation: one read for small regions, origin-aligned chunks for
// large ones, the read_size boundary, failures mid-way and the request checks.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "error_fixtures.hpp"
#include "nuv/array.hpp"
#include "nuv/shape/iter/nd.hpp"
#include "nuv/storage/plain.hpp"
#include "storage_fixtures.hpp"

using namespace nuv;
using namespace nuv::storage;
using nuv::test::expect_error;
using nuv::test::TestBuffer;

namespace {

// An array over a counting node with a pinned block shape and read size.
struct Counted {
  Array array;
  // One entry per read, in order. The log is shared with the node, so a test still sees it after
  // the node has gone into `array`.
  std::shared_ptr<std::vector<RegionVec>> calls;
  std::vector<std::byte> whole;  // row-major reference of every element
  std::vector<std::uint64_t> shape;
  std::uint64_t itemsize;
};

// Builds the array and its reference from the same values. `block` and `read_size` go into the
// node's spec and so decide how a read is cut up. `fail_at` counts reads from 0, so 2 makes the
// third one throw.
template <class T>
Counted counted(std::vector<std::uint64_t> shape, std::vector<std::uint32_t> block,
                std::uint64_t read_size, std::optional<std::size_t> fail_at = std::nullopt) {
  const auto values = test::iota_values<T>(shape);
  auto node = std::make_shared<test::CountingNode>(test::plain_from(values, shape),
                                                   test::make_spec(block, read_size), fail_at);
  auto calls = node->calls();
  return {Array(ArrayStorageAny(node)), calls, test::to_bytes(values), shape, sizeof(T)};
}

// Reads `region` into a fresh buffer of exactly its size and returns the bytes. A nonzero
// `misalign` shifts the start of the buffer by that many bytes. With no axes the loop does not run
// and the size is one item.
std::vector<std::byte> materialise(const Array& array, Region region, ReadContext& ctx,
                                   std::uint64_t misalign = 0) {
  std::uint64_t n = array.dtype().itemsize();
  for (auto r : region)
    n *= r.len();
  TestBuffer out(n, misalign);
  array.to_ndarray_buf(region, out.span(), ctx);
  return out.bytes();
}

TEST(Materialise, SmallRegionIsOneReadStraightIntoTheOutput) {
  auto c = counted<double>({64, 64}, {8, 8}, 32768);
  ReadContext ctx;
  // 37 x 55 items of 8 bytes are 16280 bytes, under the read size of 32768.
  const IndexRange region[] = {{3, 40}, {5, 60}};
  EXPECT_EQ(materialise(c.array, region, ctx), test::reference_region(c.whole, c.shape, 8, region));
  ASSERT_EQ(c.calls->size(), 1u);
  // The node must see the caller's region unchanged, not one widened to block borders.
  EXPECT_EQ((*c.calls)[0], RegionVec(region));
  EXPECT_EQ(ctx.pool().free_count(8), 0u) << "no scratch buffer";
}

struct BoundaryCase {
  const char* name;
  std::uint64_t elements;
  std::uint64_t itemsize;
  std::uint64_t read_size;
  bool one_read;
};

class MaterialiseBoundary : public ::testing::TestWithParam<BoundaryCase> {};

TEST_P(MaterialiseBoundary, OneReadUpToReadSizeBytes) {
  const auto& b = GetParam();
  // The item size selects the element type, since the limit is in bytes and not in elements.
  auto c = b.itemsize == 8 ? counted<double>({8192}, {512}, b.read_size)
                           : counted<std::uint8_t>({8192}, {512}, b.read_size);
  ReadContext ctx;
  const IndexRange region[] = {{0, b.elements}};
  EXPECT_EQ(materialise(c.array, region, ctx),
            test::reference_region(c.whole, c.shape, b.itemsize, region));
  if (b.one_read) {
    EXPECT_EQ(c.calls->size(), 1u);
  } else {
    EXPECT_GT(c.calls->size(), 1u);
  }
}

// The limit is inclusive: 4096 doubles are exactly 32768 bytes and take one read, while 4097 make
// 32776 and are cut up. The u8 pair checks the same edge at 1000 and 1001 bytes.
INSTANTIATE_TEST_SUITE_P(Cases, MaterialiseBoundary,
                         ::testing::Values(BoundaryCase{"f64_4096", 4096, 8, 32768, true},
                                           BoundaryCase{"f64_4097", 4097, 8, 32768, false},
                                           BoundaryCase{"u8_exact", 1000, 1, 1000, true},
                                           BoundaryCase{"u8_one_more", 1001, 1, 1000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Checks that the recorded reads tile `region` exactly once, row-major, each
// inside one cell of the origin-aligned grid of `chunk`.
void expect_chunk_grid(const std::vector<RegionVec>& calls, Region region,
                       std::span<const std::uint64_t> chunk) {
  const std::size_t n = region.size();
  DimDyn first, stop;
  for (std::size_t k = 0; k < n; ++k) {
    // Start is rounded down and end is rounded up to whole cells. For [150, 420) and chunks of 100
    // this gives cells 1 up to, but not including, 5.
    first.push_back(region[k].start / chunk[k]);
    stop.push_back(ceil_div(region[k].end, chunk[k]));
  }
  NdIter cells(first.span(), stop.span());
  std::size_t i = 0;
  while (cells.next()) {
    // Stops before `calls[i]` is read past its end when there were too few reads.
    ASSERT_LT(i, calls.size());
    RegionVec expected;
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint64_t j = cells.index()[k];
      // A cell is clipped to the region at both ends: cell 1 of the example becomes [150, 200) and
      // cell 4 becomes [400, 420).
      expected.push_back(
          {std::max(region[k].start, j * chunk[k]), std::min(region[k].end, (j + 1) * chunk[k])});
    }
    EXPECT_EQ(calls[i], expected) << "chunk " << i;
    ++i;
  }
  // Catches reads left over after the last cell, which the loop does not look at.
  EXPECT_EQ(i, calls.size());
}

// The region [3, 47) x [5, 39) x [1, 30) of a (50, 40, 30) i32 array, read
// and checked; returns the chunk shape its read is cut into.
const IndexRange kRegion3d[] = {{3, 47}, {5, 39}, {1, 30}};
DimDyn read_region_3d(const Counted& c, ReadContext& ctx) {
  EXPECT_EQ(materialise(c.array, kRegion3d, ctx),
            test::reference_region(c.whole, c.shape, 4, kRegion3d));
  // The lengths of `kRegion3d`: 47 - 3, 39 - 5 and 30 - 1.
  const DimDyn extents{44, 34, 29};
  // The chunk shape is asked of the array's own spec instead of being written down here, so the
  // tests check how the chunks are used and hold for whatever shape the heuristic gives.
  return c.array.storage().spec().read_shape_heuristic_with_scale_order(extents.span(),
                                                                        c.array.shape(), 4, 0, 3);
}

TEST(Materialise, LargeRegionIsReadInOriginAlignedChunks) {
  // The region is 44 x 34 x 29 x 4 = 173536 bytes against a read size of 2048, so it has to be cut
  // up.
  auto c = counted<std::int32_t>({50, 40, 30}, {4, 8, 16}, 2048);
  ReadContext ctx;
  const auto& region = kRegion3d;
  const DimDyn chunk = read_region_3d(c, ctx);
  ASSERT_GT(c.calls->size(), 4u);
  expect_chunk_grid(*c.calls, region, chunk.span());
  EXPECT_EQ(ctx.pool().free_count(4), 1u) << "one scratch buffer, given back";
}

// Chunks smaller than the layout's blocks are read block by block: every
// chunk once, and the chunks of one block one after another.
TEST(Materialise, ChunksOfOneBlockAreReadTogether) {
  auto c = counted<std::int32_t>({50, 40, 30}, {8, 16, 30}, 256);
  ReadContext ctx;
  const DimDyn chunk = read_region_3d(c, ctx);
  // The test means something only if a block holds more than one chunk. A block has 3840 items,
  // while 256 bytes hold 64.
  ASSERT_LT(chunk[0] * chunk[1] * chunk[2], 8u * 16 * 30);
  std::uint64_t covered = 0;
  std::vector<std::uint64_t> blocks_seen;
  for (const RegionVec& call : *c.calls) {
    covered += call[0].len() * call[1].len() * call[2].len();
    // Numbers the blocks row by row. Axis 1 has 3 blocks (40 / 16, rounded up) and axis 2 only
    // one, so it drops out. A read starting at (9, 17) lies in block 1 x 3 + 1 = 4.
    const std::uint64_t block = (call[0].start / 8) * 3 + call[1].start / 16;
    // Holds only if the first and last index on axis 0 share a block of 8. For [3, 8) both sides
    // are 7; for [6, 10) the left is 9 and the right is 1.
    EXPECT_EQ(call[0].end - 1, call[0].start / 8 * 8 + (call[0].end - 1) % 8) << "inside a block";
    // A block number may repeat directly after itself. Once the reads move on, it must not turn up
    // again, or a block would have to be decoded twice.
    if (blocks_seen.empty() || blocks_seen.back() != block) {
      EXPECT_EQ(std::count(blocks_seen.begin(), blocks_seen.end(), block), 0)
          << "block " << block << " came back";
      blocks_seen.push_back(block);
    }
  }
  // The total shows that no element is missing or read twice in sum; the values themselves are
  // compared in `read_region_3d`.
  EXPECT_EQ(covered, 44u * 34 * 29);
}

TEST(Materialise, RegionStartingMidChunkReadsPartOfTheFirstChunk) {
  auto c = counted<double>({1000}, {100}, 800);  // chunks of 100 elements
  ReadContext ctx;
  const IndexRange region[] = {{150, 420}};
  EXPECT_EQ(materialise(c.array, region, ctx), test::reference_region(c.whole, c.shape, 8, region));
  // The cuts fall at multiples of 100 counted from the array's origin, not from 150, which gives
  // four reads instead of the three that 270 elements would need.
  ASSERT_EQ(c.calls->size(), 4u);
  EXPECT_EQ((*c.calls)[0], (RegionVec{{150, 200}}));
  EXPECT_EQ((*c.calls)[1], (RegionVec{{200, 300}}));
  EXPECT_EQ((*c.calls)[3], (RegionVec{{400, 420}}));
}

TEST(Materialise, EveryRegionOfASmallArrayMatchesOneRead) {
  // A read size of 8 bytes is 4 items, so the loops below cover both the single read and the
  // chunked path. Ranges with equal ends are included, so empty regions are tried too.
  auto c = counted<std::uint16_t>({7, 9}, {2, 3}, 8);
  ReadContext ctx;
  for (std::uint64_t s0 = 0; s0 <= 7; ++s0)
    for (std::uint64_t t0 = s0; t0 <= 7; ++t0)
      for (std::uint64_t s1 = 0; s1 <= 9; ++s1)
        for (std::uint64_t t1 = s1; t1 <= 9; ++t1) {
          const IndexRange region[] = {{s0, t0}, {s1, t1}};
          ASSERT_EQ(materialise(c.array, region, ctx),
                    test::reference_region(c.whole, c.shape, 2, region))
              << region_text(region);
        }
}

TEST(Materialise, ErrorInTheThirdChunkPropagatesAndReturnsTheScratch) {
  // 32 bytes are 8 floats, so the region takes 8 chunks, and the failure strikes with five still
  // to come.
  auto c = counted<float>({64}, {8}, 32, 2);
  ReadContext ctx;
  const IndexRange region[] = {{0, 64}};
  try {
    materialise(c.array, region, ctx);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "injected failure");
  }
  // The failing read is logged as well, and none follows it.
  EXPECT_EQ(c.calls->size(), 3u);
  // The scratch buffer must come back to the pool when the exception unwinds, not just on success.
  EXPECT_EQ(ctx.pool().free_count(4), 1u);
}

TEST(Materialise, MisalignedOutputIsRefusedBeforeAnyRead) {
  auto c = counted<double>({16}, {4}, 8);
  ReadContext ctx;
  const IndexRange region[] = {{0, 16}};
  // The buffer starts 4 bytes off, enough for a 4-byte item but not for a double.
  expect_error([&] { materialise(c.array, region, ctx, 4); }, ErrorKind::InvalidArgument,
               "Buffer pointer is not aligned to required alignment 8 for dtype f64");
  EXPECT_TRUE(c.calls->empty());
}

TEST(Materialise, BadRegionIsRefusedBeforeAnyRead) {
  auto c = counted<double>({10, 4}, {2, 2}, 8);
  ReadContext ctx;
  const IndexRange region[] = {{0, 2}};
  try {
    // The empty output goes in directly, without the helper; the error must be about the number of
    // dimensions and not about the output.
    c.array.to_ndarray_buf(region, {}, ctx);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Index has different number of dimensions 1 than shape 2");
  }
  EXPECT_TRUE(c.calls->empty());
}

TEST(Materialise, EmptyRegionIsOneReadWithAnEmptyBuffer) {
  // With a read size of 1 any nonempty region here would be chunked. Zero bytes stay within the
  // limit, so the node still gets the one read and can check the region itself.
  auto c = counted<double>({10, 4}, {2, 2}, 1);
  ReadContext ctx;
  const IndexRange region[] = {{3, 3}, {0, 4}};
  c.array.to_ndarray_buf(region, {}, ctx);
  ASSERT_EQ(c.calls->size(), 1u);
  EXPECT_EQ((*c.calls)[0], RegionVec(region));
}

// An item larger than read_size still reads, through the chunked path.
TEST(Materialise, ZeroDimensionalWithTinyReadSize) {
  auto c = counted<double>({}, {}, 1);
  ReadContext ctx;
  // The region has no ranges and stands for one item of 8 bytes. The chunk grid of zero axes has a
  // single cell, hence one read.
  EXPECT_EQ(materialise(c.array, {}, ctx), c.whole);
  EXPECT_EQ(c.calls->size(), 1u);
}

TEST(Materialise, CompressedRootMatchesItsSource) {
  const std::uint64_t shape[] = {40, 33};
  const auto values = test::iota_values<std::int64_t>(shape);
  ReadContext ctx;
  ArrayParams params;
  // 6 does not divide 40 and 5 does not divide 33, so the blocks at the far edges are partial.
  const std::uint32_t block[] = {6, 5};
  params.set_block_shape(block);
  params.read_size = 512;
  const Array compact = Array(test::plain_from(values, shape)).compact_with(params, ctx);
  // The read size given to compaction has to arrive in the new root's spec, because
  // materialisation takes its limit from there. The region below is 38 x 31 x 8 = 9424 bytes and
  // so is read in chunks.
  EXPECT_EQ(compact.storage().spec().read_size(), 512u);
  const IndexRange region[] = {{1, 39}, {2, 33}};
  EXPECT_EQ(materialise(compact, region, ctx),
            test::reference_region(test::to_bytes(values), shape, 8, region));
}

TEST(Materialise, EightAxesInChunks) {
  auto c = counted<std::int32_t>({2, 3, 2, 2, 3, 2, 2, 4}, {1, 2, 1, 2, 2, 1, 2, 3}, 16);
  ReadContext ctx;
  // 144 items of 4 bytes are 576 bytes against a read size of 16. Several axes start past 0, so
  // clipping is tried on many axes at once.
  const IndexRange region[] = {{0, 2}, {1, 3}, {0, 2}, {1, 2}, {0, 3}, {0, 2}, {1, 2}, {1, 4}};
  EXPECT_EQ(materialise(c.array, region, ctx), test::reference_region(c.whole, c.shape, 4, region));
  EXPECT_GT(c.calls->size(), 1u);
}

// An element whose alignment exceeds its size (f32 aligned to 8, every other
// float of the memory): chunks that start at an odd item of the output are
// misaligned there, so they must go through the scratch buffer, not in place.
TEST(Materialise, ChunksWhoseOutputPlaceIsMisalignedGoThroughScratch) {
  const std::uint64_t shape[] = {64};
  // The stride is in bytes: a 4-byte float every 8 bytes, which keeps each source item aligned to
  // 8 although the packed output cannot.
  const std::uint64_t strides[] = {8};
  auto memory = std::make_shared<test::OwnedBytes>();
  memory->bytes.resize_uninit(64 * 8);
  std::vector<float> expected;
  for (std::uint64_t i = 0; i < 64; ++i) {
    const float v = static_cast<float>(i) + 0.5f;
    std::memcpy(memory->bytes.data() + i * 8, &v, 4);
    // The region starts at item 1, so item 0 is left out of the expected values.
    if (i >= 1) expected.push_back(v);
  }
  const Dtype f32_align8 = Dtype::scalar(DtypeScalarKind::F32).with_alignment(Alignment::of(8));
  // Taken before the next call moves `memory` away. The bytes themselves stay where they are, and
  // the view receives their owner.
  const std::byte* data = memory->bytes.data();
  auto view = make_any<Plain>(std::move(memory), data, shape, strides, f32_align8);
  // 32 bytes hold 8 floats of 4 bytes, which gives chunks of 8 items.
  auto node = std::make_shared<test::CountingNode>(
      view, test::make_spec(std::vector<std::uint32_t>{8}, 32));
  const Array array{ArrayStorageAny(node)};
  ReadContext ctx;
  const IndexRange region[] = {{1, 64}};  // chunks [1, 8), [8, 16), ...: the second at item 7
  // The output is packed, so item 7 lies at byte 28, which is 4 past a multiple of 8.
  TestBuffer out(63 * 4);
  array.to_ndarray_buf(region, out.span(), ctx);
  EXPECT_EQ(out.as<float>(), expected);
  // Items 1 to 63 touch all eight cells of 8 items, the first of them only in part.
  EXPECT_EQ(node->calls()->size(), 8u);
}

}  // namespace
