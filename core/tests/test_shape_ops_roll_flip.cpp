// Roll and Flip: shift normalisation, segment reads, mirrored copies, every
// region against a reference, and the errors.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nuv/ops/shape_ops/flip.hpp"
#include "nuv/ops/shape_ops/roll.hpp"
#include "shape_ops_sources.hpp"

using namespace nuv;
using namespace nuv::storage;
using namespace nuv::ops::shape_ops;
using namespace nuv::test;

namespace {

// Checks two views that keep the shape of their source and only remap positions along axes. Roll
// reduces its shift to a value below the axis length and serves a region as one or two contiguous
// source reads. Flip turns the region into its mirror range, reads that and reverses the data.
// Parameterised tests compare whole views with an independent per-position mapping, while the
// tests on recorded sources pin down which source regions are requested and in what order.
constexpr auto F = BlockShapeTag::Fixed;
constexpr auto M = BlockShapeTag::MultipleOf;

TEST(ShapeOpsRoll, ShiftNormalisation) {
  // The result is the non-negative remainder, so -1 on length 5 becomes 4 and exact multiples
  // become 0. A length of 0 has no remainder to take and gives 0.
  EXPECT_EQ(normalize_shift(7, 5), 2u);
  EXPECT_EQ(normalize_shift(-1, 5), 4u);
  EXPECT_EQ(normalize_shift(-5, 5), 0u);
  EXPECT_EQ(normalize_shift(-10, 5), 0u);
  EXPECT_EQ(normalize_shift(9, 0), 0u);
  EXPECT_EQ(normalize_shift(INT64_MIN, 3), 1u);  // -2^63 = -3 * 3074457345618258603 + 1
  // Lengths of 2^63 and more take the remainder exactly.
  const std::uint64_t big = (std::uint64_t{1} << 63) + 5;
  // These lengths do not fit in a signed 64-bit integer, so the arithmetic has to stay unsigned.
  // For INT64_MIN the expected value is big - 2^63 = 5.
  EXPECT_EQ(normalize_shift(-1, big), big - 1);
  EXPECT_EQ(normalize_shift(INT64_MIN, big), big - (std::uint64_t{1} << 63));
  EXPECT_EQ(normalize_shift(INT64_MAX, ~std::uint64_t{0}), std::uint64_t{INT64_MAX});
}

struct RollCase {
  U64s shape;
  std::int64_t shift;
  std::uint64_t axis;
};
class ShapeOpsRollEvery : public ::testing::TestWithParam<RollCase> {};
TEST_P(ShapeOpsRollEvery, MatchesReference) {
  const auto& c = GetParam();
  Roll node(iota(c.shape), c.shift, c.axis);
  const std::uint64_t length = c.shape[c.axis];
  const auto expected =
      mapped_values(iota_values<std::int32_t>(c.shape), c.shape, c.shape, [&](const DimDyn& p) {
        // Maps a result position back to its source position. The length is added before the shift
        // is subtracted so that the unsigned value cannot go below zero: with length 5 and shift
        // 2, position 0 gives (0 + 5 - 2) % 5 = 3, which holds the value 4.
        DimDyn s = p;
        s[c.axis] = (p[c.axis] + length - node.shift()) % length;
        return s;
      });
  expect_every_region(node, expected);
}
// The shift -7 on length 4 normalises to 1 and 8 on length 4 to 0. The {0, 3} case has no
// positions at all, so only its empty regions can be read.
INSTANTIATE_TEST_SUITE_P(Cases, ShapeOpsRollEvery,
                         ::testing::Values(RollCase{{5}, 2, 0}, RollCase{{5}, -1, 0},
                                           RollCase{{2, 3}, 1, 0}, RollCase{{2, 3}, 1, 1},
                                           RollCase{{3, 4, 2}, -7, 1}, RollCase{{4}, 8, 0},
                                           RollCase{{0, 3}, 5, 0}));

TEST(ShapeOpsRoll, KnownValuesAndSegments) {
  auto src = recorded({5}, {2}, {M});
  Roll node(src.any, 2, 0);
  EXPECT_EQ(block_of(node), (U32s{2}));
  EXPECT_EQ(tags_of(node), (Tags{M}));
  ReadContext ctx;
  EXPECT_EQ(read_all(node, ctx), to_bytes(std::vector<std::int32_t>{4, 5, 1, 2, 3}));
  ASSERT_EQ(src.calls->size(), 2u);
  // With shift 2 the first two results come from the tail [3, 5) of the source and the other three
  // from its head [0, 3). The reads follow result order.
  EXPECT_EQ((*src.calls)[0], (RegionVec{{3, 5}}));
  EXPECT_EQ((*src.calls)[1], (RegionVec{{0, 3}}));
  src.calls->clear();
  // Single positions t - 1 and t are one forwarded read each; t-1..t+1 two segments.
  TestBuffer one(4), two(8);
  // The seam lies at result position 2. Position 1 maps to source 4 and position 2 to source 0, so
  // [1, 3) crosses it and needs both, giving 5 then 1.
  node.read_data(RegionVec{{1, 2}}.span(), one.span(), ctx);
  node.read_data(RegionVec{{2, 3}}.span(), one.span(), ctx);
  EXPECT_EQ(src.calls->size(), 2u);
  node.read_data(RegionVec{{1, 3}}.span(), two.span(), ctx);
  EXPECT_EQ(src.calls->size(), 4u);
  EXPECT_EQ(two.as<std::int32_t>(), (std::vector<std::int32_t>{5, 1}));
  // A shift that is a multiple of the length forwards every read.
  auto plain = recorded({5}, {5}, {F});
  // -10 is a multiple of 5, so there is no seam left and the whole array takes one read instead of
  // two.
  Roll whole(plain.any, -10, 0);
  EXPECT_EQ(whole.shift(), 0u);
  read_all(whole, ctx);
  EXPECT_EQ(plain.calls->size(), 1u);
}

TEST(ShapeOpsRoll, Errors) {
  EXPECT_EQ(error_message(
                [&] {
                  Roll(iota({2, 3}), 1, 2);
                },
                ErrorKind::InvalidShapeOperation),
            "roll axis 2 is out of bounds for array with ndim 2");
  Roll node(iota({5}), 2, 0);
  ReadContext ctx;
  TestBuffer out(8);
  EXPECT_EQ(error_message(
                [&] {
                  node.read_data(RegionVec{{0, 3}}.span(), out.span(), ctx);
                },
                ErrorKind::InvalidBufferSize),
            "Unexpected buffer size 8 requested index [0..3] with dtype i32 (required size: 12)");
  // With a last argument of 1 the source serves its first read and raises on the second. Roll thus
  // fills the first 8 bytes from [3, 5) and then fails on [0, 3). The error passes through
  // unchanged, and callers must not assume that a failed read left their buffer untouched.
  auto failing = recorded({5}, {5}, {F}, 1);
  Roll bad(failing.any, 2, 0);
  TestBuffer all(20);
  EXPECT_EQ(error_message(
                [&] {
                  bad.read_data(RegionVec{{0, 5}}.span(), all.span(), ctx);
                },
                ErrorKind::InvalidArgument),
            "injected failure");
  EXPECT_EQ(all.as<std::int32_t>(), (std::vector<std::int32_t>{4, 5, 0, 0, 0}))
      << "segment A stays written";
}

class ShapeOpsFlipEvery : public ::testing::TestWithParam<U64s> {};
TEST_P(ShapeOpsFlipEvery, MatchesReference) {
  const U64s shape{2, 3, 4};
  const U64s axes = GetParam();
  Flip node(iota(shape), axes);
  const auto expected =
      mapped_values(iota_values<std::int32_t>(shape), shape, shape, [&](const DimDyn& p) {
        DimDyn s = p;
        // Each listed axis is mirrored on its own, so position 0 of a length-3 axis reads source
        // position 2. With no axes listed the mapping is the identity.
        for (auto a : axes)
          s[a] = shape[a] - 1 - p[a];
        return s;
      });
  expect_every_region(node, expected);
}
INSTANTIATE_TEST_SUITE_P(Axes, ShapeOpsFlipEvery,
                         ::testing::Values(U64s{0}, U64s{1}, U64s{2}, U64s{2, 0}, U64s{0, 1, 2},
                                           U64s{}));

TEST(ShapeOpsFlip, KnownValuesSortedAxesAndEmptyRegions) {
  const U64s shape{2, 3};
  ReadContext ctx;
  Flip all(iota(shape), U64s{1, 0});
  EXPECT_EQ(all.axes().size(), 2u);
  // The axes were passed as {1, 0}; finding 0 first shows that the node stores them in ascending
  // order.
  EXPECT_EQ(all.axes()[0], 0);
  EXPECT_EQ(read_all(all, ctx), to_bytes(std::vector<std::int32_t>{6, 5, 4, 3, 2, 1}));
  auto src = recorded({4}, {2}, {M});
  Flip one(src.any, U64s{0});
  EXPECT_EQ(block_of(one), (U32s{2}));
  TestBuffer out(8);
  // A region [b, e) on a flipped axis of length n reads source [n - e, n - b). For [1, 3) on
  // length 4 that is [1, 3) again, holding 2 and 3, which are handed back as 3 and 2.
  one.read_data(RegionVec{{1, 3}}.span(), out.span(), ctx);
  EXPECT_EQ(src.calls->back(), (RegionVec{{1, 3}}));
  EXPECT_EQ(out.as<std::int32_t>(), (std::vector<std::int32_t>{3, 2}));
  TestBuffer none(0);
  one.read_data(RegionVec{{2, 2}}.span(), none.span(), ctx);
  EXPECT_EQ(src.calls->size(), 1u) << "an empty region reads nothing";
}

TEST(ShapeOpsFlip, Errors) {
  EXPECT_EQ(error_message(
                [&] {
                  Flip(iota({2, 3}), U64s{2});
                },
                ErrorKind::InvalidShapeOperation),
            "flip axis 2 is out of bounds for array with ndim 2");
  EXPECT_EQ(error_message(
                [&] {
                  // A repeated axis is an error, not two flips that cancel out.
                  Flip(iota({2, 3}), U64s{0, 0});
                },
                ErrorKind::InvalidShapeOperation),
            "duplicate axis 0 in flip");
}

}  // namespace
