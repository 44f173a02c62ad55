// InsertAxis, RemoveAxis and PermuteAxes: layouts, forwarded regions, every
// region against a reference, and the construction errors.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nuv/ops/shape_ops/insert_axis.hpp"
#include "nuv/ops/shape_ops/permute_axes.hpp"
#include "nuv/ops/shape_ops/remove_axis.hpp"
#include "shape_ops_sources.hpp"

using namespace nuv;
using namespace nuv::storage;
using namespace nuv::ops::shape_ops;
using nuv::test::CountingNode;
using nuv::test::TestBuffer;

namespace {

using namespace nuv::test;
// Short names for the per-axis block tags, so that expected layouts line up with their shapes.
constexpr auto F = BlockShapeTag::Fixed;
constexpr auto M = BlockShapeTag::MultipleOf;
constexpr auto A = BlockShapeTag::Any;

// ---- InsertAxis

TEST(ShapeOpsInsertAxis, RepeatedGapsGiveAdjacentNewAxes) {
  // The recording source keeps the regions it is asked for in calls. Its two axes carry different
  // tags, so a tag that lands on the wrong axis shows.
  auto src = recorded({2, 3}, {2, 3}, {F, M});
  // A gap is a position between source axes, counted before insertion: gap 1 lies between axes 0
  // and 1, and naming it twice puts two new axes there.
  InsertAxis node(src.any, U64s{1, 1});
  EXPECT_EQ(shape_of(node), (U64s{2, 1, 1, 3}));
  EXPECT_EQ(block_of(node), (U32s{2, 1, 1, 3}));
  // New axes have extent 1, block extent 1 and the tag Any; the source's tags move along with
  // their axes.
  EXPECT_EQ(tags_of(node), (Tags{F, A, A, M}));
  // The map goes from source axis to view axis: source axis 1 is now view axis 3, behind the two
  // new ones.
  EXPECT_EQ((std::vector<int>(node.axis_map().begin(), node.axis_map().end())),
            (std::vector<int>{0, 3}));
  // Codec settings pass through by reference.
  EXPECT_EQ(node.spec().codec_spec, src.any.spec().codec_spec);
  EXPECT_EQ(node.spec().block_size(), 77u);
}

TEST(ShapeOpsInsertAxis, GapOrderDoesNotMatterAndLastGapAppends) {
  // Gap 0 lies before the first axis and gap ndim after the last, so {2, 0} wraps the shape in 1s
  // on both sides.
  InsertAxis a(iota({2, 3}), U64s{2, 0});
  EXPECT_EQ(shape_of(a), (U64s{1, 2, 3, 1}));
  InsertAxis b(iota({2, 3}), std::uint64_t{2});
  EXPECT_EQ(shape_of(b), (U64s{2, 3, 1}));
  // A 0-d source has gap 0 alone, which may be repeated; the view still holds the single element
  // 1.
  InsertAxis scalar(iota({}), U64s{0, 0});
  EXPECT_EQ(shape_of(scalar), (U64s{1, 1}));
  test::expect_every_region(scalar, std::vector<std::int32_t>{1});
}

TEST(ShapeOpsInsertAxis, EveryRegionMatchesAndForwardsTheBuffer) {
  const U64s shape{2, 3};
  InsertAxis node(iota(shape), U64s{0, 1, 1});
  ASSERT_EQ(shape_of(node), (U64s{1, 2, 1, 1, 3}));
  // Axes of extent 1 do not change the row-major order, so the source's values serve as the
  // reference unchanged.
  test::expect_every_region(node, test::iota_values<std::int32_t>(shape));
}

TEST(ShapeOpsInsertAxis, ReadTranslatesTheRegionAndSkipsEmptyOnes) {
  auto src = recorded({3}, {3}, {F});
  InsertAxis node(src.any, U64s{0});
  ReadContext ctx;
  TestBuffer out(8);
  // Dropping the range of the inserted axis leaves 1..3 for the source, which holds 1, 2, 3; so
  // two items, 2 and 3, are read.
  node.read_data(RegionVec{{0, 1}, {1, 3}}.span(), out.span(), ctx);
  ASSERT_EQ(src.calls->size(), 1u);
  EXPECT_EQ((*src.calls)[0], (RegionVec{{1, 3}}));
  EXPECT_EQ(out.as<std::int32_t>(), (std::vector<std::int32_t>{2, 3}));
  // Empty regions are never forwarded, whatever the buffer.
  TestBuffer wrong(3);
  node.read_data(RegionVec{{0, 1}, {2, 2}}.span(), wrong.span(), ctx);
  // Here the empty range is on the inserted axis, which has no counterpart in the source;
  // forwarding 0..3 alone would read three items.
  node.read_data(RegionVec{{1, 1}, {0, 3}}.span(), wrong.span(), ctx);
  EXPECT_EQ(src.calls->size(), 1u);
  // A bad region is refused by the node itself.
  EXPECT_EQ(test::error_message(
                [&] {
                  // The message gives the view's shape [1, 3], which shows that the check happens
                  // before the region is translated.
                  node.read_data(RegionVec{{0, 2}, {0, 3}}.span(), out.span(), ctx);
                },
                ErrorKind::InvalidIndex),
            "Index range 0..2 out of bounds for shape [1, 3] at dimension 0");
  EXPECT_EQ(test::error_message(
                [&] {
                  node.read_data(RegionVec{{0, 1}}.span(), out.span(), ctx);
                },
                ErrorKind::InvalidIndex),
            "Index has different number of dimensions 1 than shape 2");
  // The buffer is the source's to check.
  EXPECT_EQ(test::error_message(
                [&] {
                  // The view needs 12 bytes and gets 8. The message prints [0..3], the translated
                  // region, because the source raises the error.
                  node.read_data(RegionVec{{0, 1}, {0, 3}}.span(), out.span(), ctx);
                },
                ErrorKind::InvalidBufferSize),
            "Unexpected buffer size 8 requested index [0..3] with dtype i32 (required size: 12)");
}

TEST(ShapeOpsInsertAxis, ConstructionErrors) {
  // Watches the source without owning it, to find out whether the failed constructor leaves a
  // reference behind.
  std::weak_ptr<const ArrayStorage> watch;
  {
    // Eight axes are the maximum, so a single valid gap is enough to go over it.
    ArrayStorageAny eight = iota({1, 1, 1, 1, 1, 1, 1, 2});
    watch = eight.node();
    EXPECT_EQ(test::error_message([&] { InsertAxis(std::move(eight), U64s{0}); },
                                  ErrorKind::TooManyDimensions),
              "Too many dimensions: 9 (max=8)");
  }
  // Checked after the inner scope, where the local handle is gone as well; an owner left by the
  // constructor would keep the node alive.
  EXPECT_TRUE(watch.expired()) << "a failed constructor releases its source";
  EXPECT_EQ(test::error_message(
                [&] {
                  // Gap 3 and gap 9 are both out of range and the first one listed is reported.
                  // Gap 2 would be valid, since a source of ndim 2 has three gaps.
                  InsertAxis(iota({2, 3}), U64s{0, 3, 9});
                },
                ErrorKind::InvalidShapeOperation),
            "axis 3 out of bounds for array of ndim 2 (gap indices must be in 0..=2)");
  // The dimension count is judged before any gap.
  EXPECT_EQ(
      test::error_message([&] { InsertAxis(iota({2}), U64s(8, 5)); }, ErrorKind::TooManyDimensions),
      "Too many dimensions: 9 (max=8)");
}

// ---- RemoveAxis

TEST(ShapeOpsRemoveAxis, KeepsTheOtherAxesAndTheirLayout) {
  // Each axis has its own tag, so the surviving M proves that the middle axis was kept.
  auto src = recorded({1, 3, 1}, {1, 2, 1}, {A, M, F});
  RemoveAxis node(src.any, U64s{2, 0});
  EXPECT_EQ(shape_of(node), (U64s{3}));
  EXPECT_EQ(block_of(node), (U32s{2}));
  EXPECT_EQ(tags_of(node), (Tags{M}));
  EXPECT_EQ(node.axis_map().size(), 1u);
  // This map runs from view axis to source axis, the opposite direction to the one in InsertAxis:
  // view axis 0 reads source axis 1.
  EXPECT_EQ(node.axis_map()[0], 1);
  EXPECT_EQ(node.spec().codec_spec, src.any.spec().codec_spec);

  ReadContext ctx;
  TestBuffer out(4);
  node.read_data(RegionVec{{1, 2}}.span(), out.span(), ctx);
  // Each removed axis is put back as 0..1, its whole extent, around the one range that was asked
  // for.
  EXPECT_EQ(src.calls->back(), (RegionVec{{0, 1}, {1, 2}, {0, 1}}));
  // Empty regions go to the source, which decides.
  TestBuffer none(0);
  // Unlike InsertAxis, which returns early, this node forwards a region without items, so the call
  // is recorded.
  node.read_data(RegionVec{{2, 2}}.span(), none.span(), ctx);
  EXPECT_EQ(src.calls->back(), (RegionVec{{0, 1}, {2, 2}, {0, 1}}));
}

TEST(ShapeOpsRemoveAxis, EveryRegionMatches) {
  // Taking out axes 4, 0 and 2 leaves {2, 3}. They are listed out of order to show that they need
  // not be sorted.
  const U64s shape{1, 2, 1, 3, 1};
  RemoveAxis node(iota(shape), U64s{4, 0, 2});
  test::expect_every_region(node, test::iota_values<std::int32_t>(shape));
  // Removing all axes is allowed and gives a 0-d view with one element.
  RemoveAxis to_scalar(iota({1, 1}), U64s{0, 1});
  EXPECT_EQ(shape_of(to_scalar), U64s{});
  test::expect_every_region(to_scalar, std::vector<std::int32_t>{1});
}

// Shared by the RemoveAxis and PermuteAxes error suites; axes is the list handed to the
// constructor, and message must match in full.
struct ErrorCase {
  U64s shape;
  U64s axes;
  std::string message;
};

class ShapeOpsRemoveAxisErrors : public ::testing::TestWithParam<ErrorCase> {};
TEST_P(ShapeOpsRemoveAxisErrors, FirstBadEntryWins) {
  const auto& c = GetParam();
  EXPECT_EQ(test::error_message([&] { RemoveAxis(iota(c.shape), c.axes); },
                                ErrorKind::InvalidShapeOperation),
            c.message);
}
// Entries are judged from left to right. With {2, 1, 9} axis 2 passes, axis 1 fails on its size 3,
// and 9 is not reached. With {0, 0, 0} on one axis the second 0 is reported as a duplicate; there
// is no separate complaint about the list being too long.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShapeOpsRemoveAxisErrors,
    ::testing::Values(
        ErrorCase{{1, 3, 1},
                  {3},
                  "axis 3 out of bounds for array of ndim 3 (axis indices must be in 0..3)"},
        ErrorCase{{1, 3, 1}, {0, 0}, "duplicate axis 0"},
        ErrorCase{
            {1, 3, 1}, {1}, "cannot remove axis 1 with size 3 (only size-1 axes can be removed)"},
        ErrorCase{{1, 3, 1},
                  {2, 1, 9},
                  "cannot remove axis 1 with size 3 (only size-1 axes can be removed)"},
        ErrorCase{
            {}, {0}, "axis 0 out of bounds for array of ndim 0 (axis indices must be in 0..0)"},
        ErrorCase{{1}, {0, 0, 0}, "duplicate axis 0"}));

// ---- PermuteAxes

TEST(ShapeOpsPermuteAxes, LayoutFollowsTheAxes) {
  auto src = recorded({4, 16}, {4, 16}, {F, A});
  // View axis i takes source axis axes[i], and the extent, block and tag move together.
  PermuteAxes node(src.any, U64s{1, 0});
  EXPECT_EQ(shape_of(node), (U64s{16, 4}));
  EXPECT_EQ(block_of(node), (U32s{16, 4}));
  EXPECT_EQ(tags_of(node), (Tags{A, F}));
  EXPECT_EQ(node.spec().codec_spec, src.any.spec().codec_spec);
}

TEST(ShapeOpsPermuteAxes, SourceRegionUsesTheInverse) {
  auto src = recorded({4, 4, 4}, {4, 4, 4}, {F, F, F});
  // This permutation is not its own inverse, so using it the wrong way round shows. View range i
  // belongs to source axis axes[i]: 1..3 goes to axis 2, 0..2 to axis 0 and 2..4 to axis 1. The
  // opposite reading would ask for 2..4, 1..3, 0..2.
  PermuteAxes node(src.any, U64s{2, 0, 1});
  ReadContext ctx;
  TestBuffer out(2 * 2 * 2 * 4);
  node.read_data(RegionVec{{1, 3}, {0, 2}, {2, 4}}.span(), out.span(), ctx);
  EXPECT_EQ(src.calls->back(), (RegionVec{{0, 2}, {2, 4}, {1, 3}}));
  // Empty regions still ask the source.
  TestBuffer none(0);
  // The empty range is on view axis 0 and so reaches the source on axis 2.
  node.read_data(RegionVec{{1, 1}, {0, 2}, {2, 4}}.span(), none.span(), ctx);
  EXPECT_EQ(src.calls->back(), (RegionVec{{0, 2}, {2, 4}, {1, 1}}));
}

class ShapeOpsPermuteEvery : public ::testing::TestWithParam<U64s> {};
TEST_P(ShapeOpsPermuteEvery, MatchesTransposeForEveryRegion) {
  const U64s shape{2, 3, 2};
  const U64s axes = GetParam();
  const auto values = test::iota_values<std::int32_t>(shape);
  PermuteAxes node(iota(shape), axes);
  // Builds the reference without the node's read path: for each view position p the lambda gives
  // the source position s whose value belongs there.
  const auto expected = test::mapped_values(values, shape, node.shape(), [&](const DimDyn& p) {
    DimDyn s;
    s.resize(3);
    for (std::size_t i = 0; i < 3; ++i)
      s[axes[i]] = p[i];
    return s;
  });
  test::expect_every_region(node, expected);
}
// The five orders of three axes other than the identity.
INSTANTIATE_TEST_SUITE_P(Permutations, ShapeOpsPermuteEvery,
                         ::testing::Values(U64s{0, 2, 1}, U64s{1, 0, 2}, U64s{1, 2, 0},
                                           U64s{2, 0, 1}, U64s{2, 1, 0}));

TEST(ShapeOpsPermuteAxes, ChecksReadRequests) {
  PermuteAxes node(iota({2, 3}), U64s{1, 0});
  ReadContext ctx;
  TestBuffer out(20);
  EXPECT_EQ(test::error_message(
                [&] {
                  // The view region holds 3 * 2 items of 4 bytes, so 24 are needed. The message
                  // prints the ranges in view order, not in the source's order [0..2, 0..3].
                  node.read_data(RegionVec{{0, 3}, {0, 2}}.span(), out.span(), ctx);
                },
                ErrorKind::InvalidBufferSize),
            "Unexpected buffer size 20 requested index [0..3, 0..2] with dtype i32 (required size: "
            "24)");
  // The right size this time, but starting one byte off, so that the alignment check is what
  // fails.
  TestBuffer misaligned(24, 1);
  EXPECT_EQ(test::error_message(
                [&] {
                  node.read_data(RegionVec{{0, 3}, {0, 2}}.span(), misaligned.span(), ctx);
                },
                ErrorKind::InvalidArgument),
            "Buffer pointer is not aligned to required alignment 4 for dtype i32");
}

class ShapeOpsPermuteErrors : public ::testing::TestWithParam<ErrorCase> {};
TEST_P(ShapeOpsPermuteErrors, Messages) {
  const auto& c = GetParam();
  EXPECT_EQ(test::error_message([&] { PermuteAxes(iota(c.shape), c.axes); },
                                ErrorKind::InvalidShapeOperation),
            c.message);
}
// As for RemoveAxis, the first bad entry is reported: {0, 0, 5} stops at the repeated 0 before
// reaching 5, while {5, 0, 0} stops at 5. A list of the wrong length is refused even when its
// entries are valid.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShapeOpsPermuteErrors,
    ::testing::Values(ErrorCase{{2, 2, 2}, {0, 0, 5}, "duplicate axis 0 in axes [0, 0, 5]"},
                      ErrorCase{{2, 2, 2}, {5, 0, 0}, "axis 5 out of bounds for array of ndim 3"},
                      ErrorCase{{2, 2, 2}, {0, 1}, "axes length 2 does not match array ndim 3"},
                      ErrorCase{{2, 2}, {1, 1}, "duplicate axis 1 in axes [1, 1]"}));

}  // namespace
