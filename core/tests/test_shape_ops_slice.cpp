// Slice: bound resolution and its messages, the derived layout, forwarded
// unit-step reads and strided reads against a reference.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nuv/ops/shape_ops/slice.hpp"
#include "shape_ops_sources.hpp"

using namespace nuv;
using namespace nuv::storage;
using namespace nuv::ops::shape_ops;
using namespace nuv::test;

namespace {

// Follows a slice from its optional, possibly negative bounds to the source regions it finally
// requests. Each DimSlice is resolved against its axis length into a start, an end and a step. The
// node derives its shape and blocks from these, and later uses them to translate read regions.
// When all steps are 1 a read is forwarded as one shifted region, otherwise it is split up along
// the strided axes. The path taken decides whose coordinates a buffer error shows, which the tests
// below rely on.
constexpr auto F = BlockShapeTag::Fixed;

struct ResolveCase {
  DimSlice slice;
  std::uint64_t length;
  // Cases that expect an error leave both at 0, and the test does not look at them.
  std::uint64_t start, end;  // when `message` is empty
  std::string message;
};
class ShapeOpsSliceResolve : public ::testing::TestWithParam<ResolveCase> {};
TEST_P(ShapeOpsSliceResolve, BoundsAndMessages) {
  const auto& c = GetParam();
  // An empty message marks a case that must resolve. Only then is the step known to be at least 1,
  // so its cast to unsigned keeps the value.
  if (c.message.empty()) {
    const auto r = c.slice.resolve(c.length);
    EXPECT_EQ(r.start, c.start);
    EXPECT_EQ(r.end, c.end);
    EXPECT_EQ(r.step, static_cast<std::uint64_t>(c.slice.step));
  } else {
    EXPECT_EQ(error_message([&] { c.slice.resolve(c.length); }, ErrorKind::InvalidIndex),
              c.message);
  }
}
// The most negative bound still has to be reported as out of range. Its absolute value does not
// fit in the type, so it cannot simply be negated.
constexpr std::int64_t kMin = INT64_MIN;
// A negative bound counts from the end: -2 on length 5 becomes 3. A start equal to the length is
// allowed and gives an empty range. Out-of-bounds messages quote the bound as written, such as -6,
// but the ordering message quotes resolved values, so -1 appears there as 4.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShapeOpsSliceResolve,
    ::testing::Values(
        ResolveCase{{Opt(-2), Opt(), 1}, 5, 3, 5, ""}, ResolveCase{{Opt(5), Opt(), 1}, 5, 5, 5, ""},
        ResolveCase{{Opt(-5), Opt(), 1}, 5, 0, 5, ""},
        ResolveCase{{Opt(), Opt(-1), 3}, 5, 0, 4, ""},
        ResolveCase{
            {Opt(-6), Opt(), 1}, 5, 0, 0, "slice start -6 is out of bounds for axis with size 5"},
        ResolveCase{{Opt(kMin), Opt(), 1},
                    5,
                    0,
                    0,
                    "slice start -9223372036854775808 is out of bounds for axis with size 5"},
        ResolveCase{
            {Opt(0), Opt(6), 1}, 5, 0, 0, "slice end 6 is out of bounds for axis with size 5"},
        ResolveCase{{Opt(-1), Opt(0), 1}, 5, 0, 0, "slice start 4 must be <= end 0"},
        ResolveCase{{Opt(), Opt(), 0}, 5, 0, 0, "slice step 0 is not supported (must be >= 1)"},
        ResolveCase{{Opt(), Opt(), -2}, 5, 0, 0, "slice step -2 is not supported (must be >= 1)"},
        // A bound error comes before a step error.
        ResolveCase{
            {Opt(9), Opt(), 0}, 5, 0, 0, "slice start 9 is out of bounds for axis with size 5"}));

TEST(ShapeOpsSlice, LayoutFollowsTheNewLengths) {
  auto src = recorded({10, 8}, {4, 8}, {F, F});
  // Varies the first axis only; the default DimSlice takes the second axis whole, which must keep
  // length 8 and block 8.
  const auto layout_of = [&](DimSlice first) {
    Slice node(src.any, std::vector<DimSlice>{first, DimSlice{}});
    return std::make_pair(shape_of(node), block_of(node));
  };
  // The new length is (end - start) / step rounded up, and the block is cut down to it. Thus [0,
  // 10) by 3 picks 0, 3, 6, 9 for length 4, while [0, 9) by 3 stops at 6 for length 3. An empty
  // axis has length 0 but its block stays at 1, never 0.
  EXPECT_EQ(layout_of({Opt(2), Opt(4), 1}), std::make_pair(U64s{2, 8}, U32s{2, 8}));
  EXPECT_EQ(layout_of({Opt(3), Opt(3), 1}), std::make_pair(U64s{0, 8}, U32s{1, 8}));
  EXPECT_EQ(layout_of({Opt(0), Opt(10), 3}), std::make_pair(U64s{4, 8}, U32s{4, 8}));
  EXPECT_EQ(layout_of({Opt(0), Opt(9), 3}), std::make_pair(U64s{3, 8}, U32s{3, 8}));
  Slice node(src.any, std::vector<DimSlice>{{Opt(2), Opt(4), 1}, {}});
  EXPECT_EQ(tags_of(node), (Tags{F, F}));
  EXPECT_EQ(node.spec().codec_spec, src.any.spec().codec_spec);
}

TEST(ShapeOpsSlice, UnitStepsForwardOneShiftedRead) {
  auto src = recorded({4, 6}, {4, 6}, {F, F});
  // Both starts resolve to 1, since -5 on length 6 is 1. Every read is therefore moved by one
  // along each axis, and [1, 3) x [2, 4) becomes [2, 4) x [3, 5).
  Slice node(src.any, std::vector<DimSlice>{{Opt(1), Opt(4), 1}, {Opt(-5), Opt(), 1}});
  EXPECT_EQ(shape_of(node), (U64s{3, 5}));
  ReadContext ctx;
  TestBuffer out(2 * 2 * 4);
  node.read_data(RegionVec{{1, 3}, {2, 4}}.span(), out.span(), ctx);
  EXPECT_EQ(src.calls->back(), (RegionVec{{2, 4}, {3, 5}}));
  // The buffer is checked by the source, for the shifted region.
  TestBuffer wrong(4);
  EXPECT_EQ(
      error_message(
          [&] {
            node.read_data(RegionVec{{1, 3}, {2, 4}}.span(), wrong.span(), ctx);
          },
          ErrorKind::InvalidBufferSize),
      "Unexpected buffer size 4 requested index [2..4, 3..5] with dtype i32 (required size: 16)");
  EXPECT_EQ(error_message(
                [&] {
                  // The region is out of range and the buffer has the wrong size too. The range
                  // error wins and is given in the slice's own coordinates, so the node checks the
                  // region before it forwards the read.
                  node.read_data(RegionVec{{1, 4}, {2, 4}}.span(), wrong.span(), ctx);
                },
                ErrorKind::InvalidIndex),
            "Index range 1..4 out of bounds for shape [3, 5] at dimension 0");
}

struct StridedCase {
  U64s shape;
  std::vector<DimSlice> slices;
};
class ShapeOpsSliceEvery : public ::testing::TestWithParam<StridedCase> {};
TEST_P(ShapeOpsSliceEvery, MatchesReference) {
  const auto& c = GetParam();
  Slice node(iota(c.shape), c.slices);
  std::vector<DimSlice::Resolved> r;
  // Resolves the slices a second time outside the node, so that the reference depends on the node
  // only for its shape.
  for (std::size_t i = 0; i < c.shape.size(); ++i)
    r.push_back(c.slices[i].resolve(c.shape[i]));
  const auto expected = mapped_values(iota_values<std::int32_t>(c.shape), c.shape, node.shape(),
                                      [&](const DimDyn& p) {
                                        DimDyn s;
                                        for (std::size_t i = 0; i < p.size(); ++i)
                                          s.push_back(r[i].start + r[i].step * p[i]);
                                        return s;
                                      });
  expect_every_region(node, expected);
}
// The cases mix strided and unit-step axes in different positions, include one with unit steps
// only, and end with a rank-zero array that has no axis to slice.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShapeOpsSliceEvery,
    ::testing::Values(StridedCase{{10}, {{Opt(1), Opt(8), 3}}},
                      StridedCase{{4, 6}, {{Opt(0), Opt(4), 2}, {Opt(1), Opt(5), 1}}},
                      StridedCase{{5, 7}, {{Opt(-4), Opt(), 1}, {Opt(), Opt(), 4}}},
                      StridedCase{{4, 3, 5},
                                  {{Opt(), Opt(), 3}, {Opt(1), Opt(2), 1}, {Opt(1), Opt(), 2}}},
                      StridedCase{{3, 4}, {{Opt(1), Opt(3), 1}, {Opt(0), Opt(4), 1}}},
                      StridedCase{{}, {}}));

TEST(ShapeOpsSlice, StridedReadsAreOnePerPointAndSkipEmptyAxes) {
  auto src = recorded({4, 6}, {4, 6}, {F, F});
  Slice node(src.any, std::vector<DimSlice>{{Opt(0), Opt(4), 2}, {Opt(1), Opt(5), 1}});
  ReadContext ctx;
  read_all(node, ctx);
  // Axis 0 has step 2 and is read one point at a time, rows 0 and 2. Axis 1 has step 1, so its
  // range [1, 5) stays whole inside each read.
  ASSERT_EQ(src.calls->size(), 2u);
  EXPECT_EQ((*src.calls)[0], (RegionVec{{0, 1}, {1, 5}}));
  EXPECT_EQ((*src.calls)[1], (RegionVec{{2, 3}, {1, 5}}));
  TestBuffer none(0);
  node.read_data(RegionVec{{1, 1}, {0, 4}}.span(), none.span(), ctx);
  EXPECT_EQ(src.calls->size(), 2u);
  TestBuffer wrong(4);
  EXPECT_EQ(
      error_message(
          [&] {
            // Unlike a forwarded read, a strided one has its buffer checked against the requested
            // region as a whole: 2 * 4 elements of 4 bytes make 32. The message keeps the slice's
            // own coordinates.
            node.read_data(RegionVec{{0, 2}, {0, 4}}.span(), wrong.span(), ctx);
          },
          ErrorKind::InvalidBufferSize),
      "Unexpected buffer size 4 requested index [0..2, 0..4] with dtype i32 (required size: 32)");
}

TEST(ShapeOpsSlice, ConstructionErrors) {
  EXPECT_EQ(error_message(
                [&] {
                  // The slice list must have one item per axis; missing trailing axes are not
                  // filled in.
                  Slice(iota({2, 3}), std::vector<DimSlice>{{}});
                },
                ErrorKind::InvalidIndex),
            "slice has 1 items but array has 2 dims");
  EXPECT_EQ(error_message(
                [&] {
                  // Bounds are resolved in the constructor, so a bad slice fails there and not at
                  // the first read.
                  Slice(iota({2, 3}), std::vector<DimSlice>{{}, {Opt(4), Opt(), 1}});
                },
                ErrorKind::InvalidIndex),
            "slice start 4 is out of bounds for axis with size 3");
}

}  // namespace
