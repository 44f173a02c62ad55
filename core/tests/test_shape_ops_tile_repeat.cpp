// Tile and Repeat: layouts, the piece and run plans of their reads, every
// region against a reference, and the construction errors.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nuv/ops/shape_ops/broadcast.hpp"
#include "nuv/ops/shape_ops/repeat.hpp"
#include "nuv/ops/shape_ops/tile.hpp"
#include "shape_ops_sources.hpp"

using namespace nuv;
using namespace nuv::storage;
using namespace nuv::ops::shape_ops;
using namespace nuv::test;

namespace {

// Compares two ways of enlarging an axis by a whole factor: Tile lays copies of the axis end to
// end, Repeat writes each element several times in a row. Both share one reference function and
// one list of cases, since they differ only in how a result position maps back to the source.
// Recorded sources then show that the reads fetch source data once where the result needs it many
// times. Layout and error tests cover factor 0, products too large for their type and the rank
// limit.
constexpr auto F = BlockShapeTag::Fixed;
constexpr auto M = BlockShapeTag::MultipleOf;
constexpr auto A = BlockShapeTag::Any;

struct Case {
  U64s shape;
  std::uint64_t repeats;
  std::uint64_t axis;
};

// Multiplies the chosen axis by the factor and maps each position back. With length 3 and factor
// 2, result position 4 reads source 4 % 3 = 1 when tiling and 4 / 2 = 2 when repeating.
std::vector<std::int32_t> reference(const Case& c, bool tile) {
  U64s out = c.shape;
  out[c.axis] *= c.repeats;
  return mapped_values(iota_values<std::int32_t>(c.shape), c.shape, out, [&](const DimDyn& p) {
    DimDyn s = p;
    s[c.axis] = tile ? p[c.axis] % c.shape[c.axis] : p[c.axis] / c.repeats;
    return s;
  });
}

class ShapeOpsTileRepeatEvery : public ::testing::TestWithParam<Case> {};
TEST_P(ShapeOpsTileRepeatEvery, MatchesReference) {
  const auto& c = GetParam();
  Tile tile(iota(c.shape), c.repeats, c.axis);
  expect_every_region(tile, reference(c, true));
  Repeat repeat(iota(c.shape), c.repeats, c.axis);
  expect_every_region(repeat, reference(c, false));
}
// A factor of 0 or an axis of length 0 gives a result without elements. The mapping, which would
// divide by that zero, then has no position to work on.
INSTANTIATE_TEST_SUITE_P(Cases, ShapeOpsTileRepeatEvery,
                         ::testing::Values(Case{{3}, 2, 0}, Case{{3}, 4, 0}, Case{{2}, 5, 0},
                                           Case{{2, 3}, 3, 1}, Case{{2, 3}, 2, 0},
                                           Case{{2, 2, 2}, 3, 1}, Case{{3}, 0, 0},
                                           Case{{0, 2}, 3, 0}, Case{{1}, 7, 0}));

TEST(ShapeOpsTile, ReadPlans) {
  ReadContext ctx;
  // Inside one period: one read straight into the buffer.
  auto p5 = recorded({5}, {5}, {F});
  Tile t5(p5.any, 3, 0);
  TestBuffer three(12);
  // Positions 6 to 8 all lie in the second copy, which starts at 5, so subtracting 5 gives the
  // source range [1, 4).
  t5.read_data(RegionVec{{6, 9}}.span(), three.span(), ctx);
  ASSERT_EQ(p5.calls->size(), 1u);
  EXPECT_EQ(p5.calls->back(), (RegionVec{{1, 4}}));
  // Wrapping once: two pieces.
  auto p3 = recorded({3}, {3}, {F});
  Tile t3(p3.any, 4, 0);
  TestBuffer two(8);
  // Position 2 ends the first copy and position 3 starts the second. The pieces are read in result
  // order, [2, 3) and then [0, 1).
  t3.read_data(RegionVec{{2, 4}}.span(), two.span(), ctx);
  ASSERT_EQ(p3.calls->size(), 2u);
  EXPECT_EQ((*p3.calls)[0], (RegionVec{{2, 3}}));
  EXPECT_EQ((*p3.calls)[1], (RegionVec{{0, 1}}));
  EXPECT_EQ(two.as<std::int32_t>(), (std::vector<std::int32_t>{3, 1}));
  // Several periods: one read of the whole period.
  p3.calls->clear();
  TestBuffer nine(36);
  // The nine positions touch four copies, two of them only in part. The period [0, 3) is still
  // fetched just once and the result is filled from it, starting at offset 2.
  t3.read_data(RegionVec{{2, 11}}.span(), nine.span(), ctx);
  ASSERT_EQ(p3.calls->size(), 1u);
  EXPECT_EQ(p3.calls->back(), (RegionVec{{0, 3}}));
  EXPECT_EQ(nine.as<std::int32_t>(), (std::vector<std::int32_t>{3, 1, 2, 3, 1, 2, 3, 1, 2}));
  // An empty region asks nothing.
  TestBuffer none(0);
  t3.read_data(RegionVec{{4, 4}}.span(), none.span(), ctx);
  EXPECT_EQ(p3.calls->size(), 1u);
}

TEST(ShapeOpsRepeat, ReadsTheCoveringRangeOnce) {
  ReadContext ctx;
  auto src = recorded({4}, {4}, {F});
  Repeat r3(src.any, 3, 0);
  TestBuffer eight(32);
  // The covering range runs from 2 / 3 = 0 to 10 / 3 rounded up, 4. The first and last runs are
  // cut to one element each, and the two between them keep all three.
  r3.read_data(RegionVec{{2, 10}}.span(), eight.span(), ctx);
  ASSERT_EQ(src.calls->size(), 1u);
  EXPECT_EQ(src.calls->back(), (RegionVec{{0, 4}}));
  EXPECT_EQ(eight.as<std::int32_t>(), (std::vector<std::int32_t>{1, 2, 2, 2, 3, 3, 3, 4}));
  Repeat r5(src.any, 5, 0);
  TestBuffer two(8);
  // Both positions fall in the run of source element 1, so a single element is read and written
  // twice.
  r5.read_data(RegionVec{{6, 8}}.span(), two.span(), ctx);
  EXPECT_EQ(src.calls->back(), (RegionVec{{1, 2}}));
  EXPECT_EQ(two.as<std::int32_t>(), (std::vector<std::int32_t>{2, 2}));
}

// Describes axis 0 only, the repeated one. The second entries of block and tags must come out as
// they went in.
struct LayoutCase {
  U32s block;
  Tags tags;
  std::uint64_t repeats;
  std::uint32_t want_block;
  BlockShapeTag want_tag;
};
class ShapeOpsRepeatLayout : public ::testing::TestWithParam<LayoutCase> {};
TEST_P(ShapeOpsRepeatLayout, BlockAndTag) {
  const auto& c = GetParam();
  auto src = recorded({10, 2}, c.block, c.tags);
  Repeat node(src.any, c.repeats, 0);
  EXPECT_EQ(block_of(node), (U32s{c.want_block, c.block[1]}));
  EXPECT_EQ(tags_of(node), (Tags{c.want_tag, c.tags[1]}));
  EXPECT_EQ(node.spec().codec_spec, src.any.spec().codec_spec);
}
// The block grows with the factor, 4 * 3 = 12. A unit block tagged Any becomes MultipleOf 3, while
// the larger Any block stays Any. Factor 0 gives block 1 instead of 0, and 4 * 2^40 is capped at
// 4294967295, the largest 32-bit value.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShapeOpsRepeatLayout,
    ::testing::Values(LayoutCase{{1, 2}, {A, F}, 3, 3, M}, LayoutCase{{4, 2}, {A, F}, 3, 12, A},
                      LayoutCase{{4, 2}, {F, F}, 3, 12, F}, LayoutCase{{4, 2}, {M, A}, 9, 36, M},
                      LayoutCase{{4, 2}, {M, A}, 0, 1, M},
                      LayoutCase{{4, 2}, {A, A}, std::uint64_t{1} << 40, 4294967295u, A}));

TEST(ShapeOpsTile, Layout) {
  auto src = recorded({10, 2}, {4, 2}, {F, M});
  Tile node(src.any, 3, 0);
  // Tile does not scale the block as Repeat does, which would give 12. The block spans the whole
  // tiled length, 30, and its tag becomes Any. With factor 0 the length is 0 and the block is 1.
  EXPECT_EQ(block_of(node), (U32s{30, 2}));
  EXPECT_EQ(tags_of(node), (Tags{A, M}));
  Tile none(src.any, 0, 0);
  EXPECT_EQ(shape_of(none), (U64s{0, 2}));
  EXPECT_EQ(block_of(none), (U32s{1, 2}));
}

TEST(ShapeOpsTileRepeat, ConstructionErrors) {
  const U64s eight(8, 1);
  EXPECT_EQ(error_message([&] { Tile(iota(eight), 2, 0); }, ErrorKind::InvalidShapeOperation),
            "tile requires ndim < NDIM_MAX (8); got 8 (one extra axis is used internally during "
            "reads)");
  // Axis 9 is out of bounds as well, so this also shows that the rank is checked before the axis.
  EXPECT_EQ(error_message([&] { Repeat(iota(eight), 2, 9); }, ErrorKind::InvalidShapeOperation),
            "repeat requires ndim < NDIM_MAX (8); got 8 (one extra axis is used internally during "
            "reads)");
  EXPECT_EQ(error_message([&] { Tile(iota({2}), 2, 1); }, ErrorKind::InvalidShapeOperation),
            "tile axis 1 is out of bounds for array with ndim 1");
  EXPECT_EQ(error_message([&] { Repeat(iota({2}), 2, 1); }, ErrorKind::InvalidShapeOperation),
            "repeat axis 1 is out of bounds for array with ndim 1");
  // Broadcast supplies an axis of 2^63 from one stored element. Doubling it gives 2^64, one more
  // than 64 bits can hold.
  auto big = make_any<Broadcast>(iota({1}), U64s{std::uint64_t{1} << 63});
  EXPECT_EQ(error_message([&] { Tile(big, 2, 0); }, ErrorKind::InvalidShapeOperation),
            "tile overflow: shape[0] (9223372036854775808) * repeats (2) exceeds u64");
  EXPECT_EQ(error_message([&] { Repeat(big, 2, 0); }, ErrorKind::InvalidShapeOperation),
            "repeat overflow: shape[0] (9223372036854775808) * repeats (2) exceeds u64");
  // Seven axes is the most, and works.
  const U64s seven{1, 2, 1, 1, 1, 1, 2};
  Tile ok(iota(seven), 3, 6);
  EXPECT_EQ(shape_of(ok), (U64s{1, 2, 1, 1, 1, 1, 6}));
  // Reads a sample of regions instead of the full sweep used for the small shapes above.
  expect_regions(ok, reference(Case{seven, 3, 6}, true), sample_regions(ok.shape(), 30));
}

}  // namespace
