// Reshape: the layout from stride pairing, reads against the row-major
// reference for every region, the number of source reads, and the errors.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nuv/ops/shape_ops/broadcast.hpp"
#include "nuv/ops/shape_ops/reshape.hpp"
#include "shape_ops_sources.hpp"

using namespace nuv;
using namespace nuv::storage;
using namespace nuv::ops::shape_ops;
using namespace nuv::test;

namespace {

// Builds reshaped views over small int32 sources whose elements count up from 1, so a row-major
// reshape must read back as the same sequence. A recorded source wraps the same kind of data and
// logs the regions asked of it in calls, which lets the tests count source reads as well as
// compare values. Layout cases look only at the node's shape, block and tags. Error cases compare
// the full message text, so a change of wording in the library shows up here.
constexpr auto F = BlockShapeTag::Fixed;
constexpr auto M = BlockShapeTag::MultipleOf;
constexpr auto A = BlockShapeTag::Any;

// One layout expectation. The from, block and tags fields hold one entry per source axis, and to,
// want_block and want_tags one per result axis, so the two groups may differ in rank.
struct LayoutCase {
  U64s from;
  U32s block;
  Tags tags;
  U64s to;
  U32s want_block;
  Tags want_tags;
};
class ShapeOpsReshapeLayout : public ::testing::TestWithParam<LayoutCase> {};
TEST_P(ShapeOpsReshapeLayout, PairsByStride) {
  const auto& c = GetParam();
  auto src = recorded(c.from, c.block, c.tags);
  Reshape node(src.any, c.to);
  EXPECT_EQ(shape_of(node), c.to);
  EXPECT_EQ(block_of(node), c.want_block);
  EXPECT_EQ(tags_of(node), c.want_tags);
  // Reshaping changes how elements are addressed, not how they are encoded, so the codec spec must
  // pass through unchanged.
  EXPECT_EQ(node.spec().codec_spec, src.any.spec().codec_spec);
}
// A stride is the product of the lengths after an axis. {2, 3, 4} has strides 12, 4, 1 and {6, 4}
// has 4, 1, so the result takes blocks 3 and 4 from the last two source axes. The first of them
// grew from 3 to 6 and its tag weakens from Fixed to MultipleOf. A split can lose more: {6, 4} to
// {2, 3, 4} gives unit blocks tagged Any throughout, even on the last axis, which keeps its length
// and stride.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShapeOpsReshapeLayout,
    ::testing::Values(LayoutCase{{2, 3, 4}, {1, 3, 4}, {F, F, F}, {6, 4}, {3, 4}, {M, F}},
                      LayoutCase{{2, 3, 4}, {1, 3, 4}, {F, F, F}, {24}, {4}, {M}},
                      LayoutCase{{6}, {4}, {F}, {6, 1}, {4, 1}, {F, M}},
                      LayoutCase{{6}, {4}, {F}, {1, 6}, {1, 1}, {A, A}},
                      LayoutCase{{6, 4}, {2, 4}, {A, F}, {2, 3, 4}, {1, 1, 1}, {A, A, A}},
                      LayoutCase{{4, 1, 6}, {2, 1, 3}, {A, F, M}, {4, 6}, {2, 3}, {A, M}},
                      LayoutCase{{3}, {2}, {A}, {3}, {2}, {A}}));

struct ReadCase {
  U64s from;
  U64s to;
};
class ShapeOpsReshapeRead : public ::testing::TestWithParam<ReadCase> {};
TEST_P(ShapeOpsReshapeRead, EveryRegionInRowMajorOrder) {
  const auto& c = GetParam();
  auto src = recorded(c.from, U32s(c.from.size(), 1), Tags(c.from.size(), A));
  Reshape node(src.any, c.to);
  // The region sweep also reads through the recorder, so its calls have to be cleared before the
  // single whole-array read is counted.
  expect_every_region(node, iota_values<std::int32_t>(c.to));
  // The whole array is the source's bytes in the same order: one read.
  src.calls->clear();
  ReadContext ctx;
  read_all(node, ctx);
  EXPECT_EQ(src.calls->size(), 1u);
}
// The last two cases cover rank zero: an empty shape has the empty product 1 as its element count,
// so it converts to and from {1} and {1, 1}.
INSTANTIATE_TEST_SUITE_P(Cases, ShapeOpsReshapeRead,
                         ::testing::Values(ReadCase{{4, 1, 6}, {4, 6}}, ReadCase{{3, 4}, {3, 2, 2}},
                                           ReadCase{{6, 4}, {2, 3, 4}}, ReadCase{{2, 3}, {6}},
                                           ReadCase{{6}, {1, 6}}, ReadCase{{6}, {6, 1}},
                                           ReadCase{{2, 6}, {2, 2, 3}}, ReadCase{{1}, {}},
                                           ReadCase{{}, {1, 1}}));

TEST(ShapeOpsReshape, EmptyRegionsReadNothing) {
  auto src = recorded({3, 4}, {1, 1}, {A, A});
  Reshape node(src.any, U64s{2, 6});
  ReadContext ctx;
  TestBuffer none(0);
  // One empty axis empties the whole region, whatever the other axis spans, so a zero-byte buffer
  // is the right size.
  node.read_data(RegionVec{{1, 1}, {0, 6}}.span(), none.span(), ctx);
  EXPECT_TRUE(src.calls->empty());
  // Zero-element arrays reshape freely.
  Reshape empty(iota({0, 3}), U64s{3, 0, 5});
  expect_every_region(empty, std::vector<std::int32_t>{});
}

TEST(ShapeOpsReshape, Errors) {
  EXPECT_EQ(error_message(
                [&] {
                  // U64s(9, 1) is nine ones, whose product 1 does not match 6 either. The rank
                  // limit is therefore reported ahead of the element count.
                  Reshape(iota({2, 3}), U64s(9, 1));
                },
                ErrorKind::TooManyDimensions),
            "Too many dimensions: 9 (max=8)");
  EXPECT_EQ(error_message(
                [&] {
                  Reshape(iota({2, 3}), U64s{4, 2});
                },
                ErrorKind::InvalidShapeOperation),
            "cannot reshape array of shape [2, 3] into shape [4, 2]");
  EXPECT_EQ(error_message(
                [&] {
                  Reshape(iota({2, 3}), U64s{});
                },
                ErrorKind::InvalidShapeOperation),
            "cannot reshape array of shape [2, 3] into shape []");
  // A product past 64 bits is refused, not wrapped into a match.
  const std::uint64_t big = std::uint64_t{1} << 32;
  EXPECT_EQ(error_message(
                [&] {
                  // The first two lengths already multiply to 2^64. The trailing zero does not
                  // rescue the shape, although the source holds no elements either.
                  Reshape(iota({0}), U64s{big, big, 0});
                },
                ErrorKind::InvalidShapeOperation),
            "cannot reshape array of shape [0] into shape [4294967296, 4294967296, 0]");
  // A source whose own element count overflows (enlarged lazily).
  ArrayStorageAny huge = make_any<Broadcast>(iota({1, 1, 0}), U64s{big, big, 0});
  // Here the target is valid and the source count is the one that overflows, which has its own
  // message naming only the source shape.
  EXPECT_EQ(error_message([&] { Reshape(huge, U64s{0}); }, ErrorKind::InvalidShapeOperation),
            "cannot reshape array of shape [4294967296, 4294967296, 0]: its element count exceeds "
            "u64");
}

}  // namespace

namespace {

// Every pair of these shapes of twelve elements, every region of the result.
TEST(ShapeOpsReshape, EveryPairOfFactorisations) {
  const std::vector<U64s> shapes{{12},      {2, 6},    {6, 2},  {3, 4},  {4, 3},    {2, 2, 3},
                                 {2, 3, 2}, {3, 2, 2}, {1, 12}, {12, 1}, {2, 1, 6}, {1, 3, 1, 4}};
  // One expected sequence serves all 144 pairs, because a reshape in row-major order never
  // reorders elements.
  const auto values = iota_values<std::int32_t>(U64s{12});
  for (const auto& from : shapes) {
    for (const auto& to : shapes) {
      SCOPED_TRACE(shape_text(from) + " -> " + shape_text(to));
      Reshape node(iota(from), to);
      expect_every_region(node, values);
    }
  }
}

}  // namespace
