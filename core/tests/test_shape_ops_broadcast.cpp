// Broadcast views and operand broadcasting: layouts, the one-read expansion,
// identity forwarding, the NumPy rule, the error texts, and typed reads that
// take each distinct value once.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nuv/ops/cast.hpp"
#include "nuv/ops/shape_ops/broadcast.hpp"
#include "nuv/ops/shape_ops/insert_axis.hpp"
#include "nuv/storage/read_data.hpp"
#include "shape_ops_sources.hpp"

using namespace nuv;
using namespace nuv::storage;
using namespace nuv::ops::shape_ops;
using namespace nuv::test;

namespace {

constexpr auto F = BlockShapeTag::Fixed;
constexpr auto A = BlockShapeTag::Any;

// An enlarged axis becomes a single block as long as the target, kept within the range of a 32-bit
// block length: 2 stays 2, 0 is raised to 1, and 2^33 is cut to 4294967295. Such axes are tagged
// Any, while axis 1, whose length does not change, keeps its source block and its Fixed tag.
TEST(ShapeOpsBroadcast, LayoutOfEnlargedAxes) {
  auto src = recorded({1, 3, 1, 1}, {1, 3, 1, 1}, {F, F, F, F});
  // The 1 is widened before the shift, since shifting a 32-bit int by 33 places is undefined.
  Broadcast node(src.any, U64s{2, 3, 0, std::uint64_t{1} << 33});
  EXPECT_EQ(shape_of(node), (U64s{2, 3, 0, std::uint64_t{1} << 33}));
  EXPECT_EQ(block_of(node), (U32s{2, 3, 1, 4294967295u}));
  EXPECT_EQ(tags_of(node), (Tags{A, F, A, A}));
  EXPECT_EQ(node.spec().codec_spec, src.any.spec().codec_spec);
  EXPECT_FALSE(node.identity());
}

// One value repeated: the view's own shape decides its blocks, and its
// element-wise consumers look past it for a stored layout.
TEST(ShapeOpsBroadcast, OneElementSourceTakesTheDefaultLayoutOfTheShape) {
  for (const U64s& src_shape : {U64s{1}, U64s{1, 1}}) {
    auto src = recorded(src_shape, U32s(src_shape.size(), 1), Tags(src_shape.size(), F));
    // The targets hold 4194304 and 3150000 elements, so a layout chosen for the shape is far from
    // the source's one-element block.
    const U64s shape = src_shape.size() == 1 ? U64s{std::uint64_t{1} << 22} : U64s{1500, 2100};
    Broadcast node(src.any, shape);
    // The expectation comes from the library's own default_leaf_spec, so the test pins agreement
    // with that default and survives a change of its numbers.
    const ArraySpecOwned expected = default_leaf_spec(shape, src.any.dtype());
    EXPECT_EQ(block_of(node),
              (U32s(expected.layout().block_shape.begin(), expected.layout().block_shape.end())));
    EXPECT_EQ(tags_of(node), Tags(shape.size(), A));
    EXPECT_EQ(node.spec().block_size(), expected.codec_spec().block_size);
    EXPECT_EQ(node.spec().read_size(), expected.codec_spec().read_size);
    EXPECT_GT(node.spec().block_size(), 77u);
    EXPECT_TRUE(node.spec().layout->from_broadcast);
  }
  // The codec settings stay the source's.
  codec::EncoderParams level9;
  level9.set_level(9);
  // The spec is written by hand so that the encoder level is known to belong to the source and can
  // be traced through the view.
  const ArrayStorageAny src(std::make_shared<CountingNode>(
      iota({1}), ArraySpecOwned(CodecSpec{8, 8, level9}, BlockLayout{BlockShape{1}, {F}})));
  Broadcast node(src, U64s{4096});
  // Only the encoder settings are compared, because the block and read sizes follow the default
  // layout of the new shape, not the source's 8 and 8.
  EXPECT_EQ(node.spec().codec(), level9);
  // A view that repeats nothing is no broadcast.
  Broadcast same(src, U64s{1});
  EXPECT_FALSE(same.spec().layout->from_broadcast);
  // With nothing repeated the sizes must carry over too, so the whole codec spec is compared here.
  EXPECT_EQ(same.spec().codec_spec, src.spec().codec_spec);
}

// The first layout that does not come from a broadcast wins, wherever it stands in the list. If
// every operand is a broadcast, the result falls back to a broadcast layout. The two stored
// sources use different blocks, {1, 3} and {2, 3}, so a wrong pick would show.
TEST(ShapeOpsBroadcast, ElementWiseSpecSkipsBroadcastLayouts) {
  auto stored = recorded({1, 3}, {1, 3}, {F, F});
  auto other = recorded({4, 3}, {2, 3}, {F, F});
  Broadcast repeated(stored.any, U64s{4, 3});
  const ArraySpec b = repeated.spec(), x = other.any.spec(), y = stored.any.spec();
  EXPECT_EQ(elementwise_spec({b, x}).layout, x.layout);
  EXPECT_EQ(elementwise_spec({x, b}).layout, x.layout);
  EXPECT_EQ(elementwise_spec({b, b, y}).layout, y.layout);
  EXPECT_EQ(elementwise_spec({b, b}).layout, b.layout);
}

TEST(ShapeOpsBroadcast, EveryRegionMatches) {
  const U64s src_shape{1, 3, 1};
  const U64s shape{2, 3, 4};
  Broadcast node(iota(src_shape), shape);
  // Each position of the view is mapped back to the source by setting the enlarged axes 0 and 2 to
  // 0. For example, (1, 2, 3) reads source (0, 2, 0), which holds 3.
  const auto expected =
      mapped_values(iota_values<std::int32_t>(src_shape), src_shape, shape, [](const DimDyn& p) {
        return DimDyn{0, p[1], 0};
      });
  expect_every_region(node, expected);
}

// A range on a repeated axis turns into 0..1 for the source, and the other ranges pass unchanged.
// Rows 1..3 with columns 0..2 thus need one source read of two values, 1 and 2, which are then
// written out once per requested row.
TEST(ShapeOpsBroadcast, ReadsTheOneThickBoxOnce) {
  auto src = recorded({1, 3}, {1, 3}, {F, F});
  Broadcast node(src.any, U64s{4, 3});
  ReadContext ctx;
  TestBuffer out(2 * 2 * 4);
  node.read_data(RegionVec{{1, 3}, {0, 2}}.span(), out.span(), ctx);
  ASSERT_EQ(src.calls->size(), 1u);
  EXPECT_EQ(src.calls->back(), (RegionVec{{0, 1}, {0, 2}}));
  EXPECT_EQ(out.as<std::int32_t>(), (std::vector<std::int32_t>{1, 2, 1, 2}));
  // No shortcut for empty regions: the source box is still read.
  TestBuffer none(0);
  // Even with no rows requested, the repeated axis still asks for 0..1, so the source sees a box
  // of three values while the output holds none.
  node.read_data(RegionVec{{2, 2}, {0, 3}}.span(), none.span(), ctx);
  EXPECT_EQ(src.calls->back(), (RegionVec{{0, 1}, {0, 3}}));
  // The source's failure passes through.
  auto failing = recorded({1, 3}, {1, 3}, {F, F}, 0);
  Broadcast bad(failing.any, U64s{4, 3});
  EXPECT_EQ(error_message(
                [&] {
                  // The buffer matches the one requested i32, so the view's own checks pass and
                  // the error can only come from the source.
                  bad.read_data(RegionVec{{0, 1}, {0, 1}}.span(), TestBuffer(4).span(), ctx);
                },
                ErrorKind::InvalidArgument),
            "injected failure");
}

TEST(ShapeOpsBroadcast, IdentityForwardsEverythingUnchecked) {
  auto src = recorded({2, 3}, {2, 3}, {F, F});
  Broadcast node(src.any, U64s{2, 3});
  EXPECT_TRUE(node.identity());
  ReadContext ctx;
  TestBuffer out(4);
  // The source (a plain view underneath) reports the problem in its own words.
  EXPECT_EQ(error_message(
                [&] {
                  // Rows 0..3 exceed the two that exist. A view that enlarges something would
                  // refuse this itself, but an identity view leaves it to the source.
                  node.read_data(RegionVec{{0, 3}, {0, 1}}.span(), out.span(), ctx);
                },
                ErrorKind::InvalidIndex),
            "Index range 0..3 out of bounds for shape [2, 3] at dimension 0");
  // The recorded call proves that the bad request got as far as the source.
  EXPECT_EQ(src.calls->size(), 1u);
}

// A view that is not an identity validates the request against its own enlarged shape before
// expanding anything.
TEST(ShapeOpsBroadcast, ReadChecksInOrder) {
  Broadcast node(iota({1, 3}), U64s{4, 3});
  ReadContext ctx;
  TestBuffer out(8);
  EXPECT_EQ(error_message(
                [&] {
                  // This request is wrong twice: row 5 is past the end, and 5 values need 20 bytes
                  // where 8 are given. The index error must be the one reported.
                  node.read_data(RegionVec{{0, 5}, {0, 1}}.span(), out.span(), ctx);
                },
                ErrorKind::InvalidIndex),
            "Index range 0..5 out of bounds for shape [4, 3] at dimension 0");
  EXPECT_EQ(
      error_message(
          [&] {
            // The range is now valid, but four i32 values need 16 bytes.
            node.read_data(RegionVec{{0, 4}, {0, 1}}.span(), out.span(), ctx);
          },
          ErrorKind::InvalidBufferSize),
      "Unexpected buffer size 8 requested index [0..4, 0..1] with dtype i32 (required size: 16)");
  // The size is right for two i32 values, which leaves the pointer's offset of 2 as the only thing
  // to refuse.
  TestBuffer misaligned(8, 2);
  EXPECT_EQ(error_message(
                [&] {
                  node.read_data(RegionVec{{0, 2}, {0, 1}}.span(), misaligned.span(), ctx);
                },
                ErrorKind::InvalidArgument),
            "Buffer pointer is not aligned to required alignment 4 for dtype i32");
}

struct CtorCase {
  U64s from;
  U64s to;
  std::string message;
};
class ShapeOpsBroadcastErrors : public ::testing::TestWithParam<CtorCase> {};
TEST_P(ShapeOpsBroadcastErrors, Messages) {
  const auto& c = GetParam();
  // The view is built and dropped at once: the refusal has to come from the constructor, not from
  // a later read.
  EXPECT_EQ(error_message([&] { Broadcast(iota(c.from), c.to); }, ErrorKind::InvalidShapeOperation),
            c.message);
}
// A target may not have fewer axes than the source, and only an axis of length 1 can change its
// length. Length 0 therefore cannot grow to 2, and length 3 cannot shrink to 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShapeOpsBroadcastErrors,
    ::testing::Values(CtorCase{{1, 3}, {3}, "broadcast new_shape has 1 dims but array has 2 dims"},
                      CtorCase{{0, 3}, {2, 3}, "cannot broadcast dim 0 from length 0 to length 2"},
                      CtorCase{
                          {2, 3}, {2, 1}, "cannot broadcast dim 1 from length 3 to length 1"}));

struct RuleCase {
  U64s a;
  U64s b;
  U64s common;  // empty with `fails`
  bool fails = false;
};
class ShapeOpsBroadcastRule : public ::testing::TestWithParam<RuleCase> {};
TEST_P(ShapeOpsBroadcastRule, NumPyRuleBothWays) {
  const auto& c = GetParam();
  // The rule is symmetric, so each pair is tried in both orders and must give the same shape or
  // the same error text.
  for (bool swap : {false, true}) {
    const U64s& x = swap ? c.b : c.a;
    const U64s& y = swap ? c.a : c.b;
    if (c.fails) {
      EXPECT_EQ(error_message([&] { broadcast_shapes(x, y); }, ErrorKind::InvalidShapeOperation),
                "operands could not be broadcast together");
    } else {
      EXPECT_EQ(broadcast_shapes(x, y), DimDyn(std::span<const std::uint64_t>(c.common)));
    }
  }
}
// Shapes are aligned at their last axis and missing leading axes count as 1, so {2, 3} with {3}
// gives {2, 3}. Length 1 yields to the other length even when that is 0, so {0} with {1} gives
// {0}, while {0} with {2} fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShapeOpsBroadcastRule,
    ::testing::Values(RuleCase{{2, 3}, {3}, {2, 3}}, RuleCase{{4, 1}, {1, 5}, {4, 5}},
                      RuleCase{{}, {2, 3}, {2, 3}}, RuleCase{{}, {}, {}}, RuleCase{{0}, {1}, {0}},
                      RuleCase{{3, 0}, {1}, {3, 0}}, RuleCase{{2, 3}, {3, 2}, {}, true},
                      RuleCase{{2, 3}, {4}, {}, true}, RuleCase{{0}, {2}, {}, true}));

TEST(ShapeOpsBroadcast, OperandGetsInsertAxisThenBroadcast) {
  ArrayStorageAny result = broadcast_operand(iota({3}), U64s{2, 3});
  // The raw pointers taken here and below borrow from result, which must outlive them.
  const auto* outer = dynamic_cast<const Broadcast*>(result.node().get());
  ASSERT_NE(outer, nullptr);
  EXPECT_FALSE(outer->identity());
  const auto* inner = dynamic_cast<const InsertAxis*>(outer->source().node().get());
  ASSERT_NE(inner, nullptr);
  // The missing axis is added in front, turning (3) into (1, 3), so that the Broadcast gets a
  // source with as many axes as the target.
  EXPECT_EQ(shape_of(*inner), (U64s{1, 3}));
  expect_every_region(*result.node(), std::vector<std::int32_t>{1, 2, 3, 1, 2, 3});

  // Already the right shape: the operand itself, no view over it (a long
  // chain of operations would hold two nodes more per step).
  const ArrayStorageAny source = iota({2, 3});
  const ArrayStorageAny same = broadcast_operand(source, U64s{2, 3});
  // This compares node pointers, not contents: equal values behind a new view would not pass.
  EXPECT_EQ(same.node(), source.node());

  // A 0-d operand against (2, 3).
  ArrayStorageAny scalar = broadcast_operand(iota({}), U64s{2, 3});
  const auto* s_outer = dynamic_cast<const Broadcast*>(scalar.node().get());
  ASSERT_NE(s_outer, nullptr);
  // Both axes are missing here, and a single InsertAxis adds them together.
  EXPECT_EQ(shape_of(*s_outer->source().node()), (U64s{1, 1}));
  expect_every_region(*scalar.node(), std::vector<std::int32_t>(6, 1));

  // More axes than the target: the Broadcast's own dimension-count refusal.
  EXPECT_EQ(error_message(
                [&] {
                  broadcast_operand(iota({2, 3}), U64s{3});
                },
                ErrorKind::InvalidShapeOperation),
            "broadcast new_shape has 1 dims but array has 2 dims");
}

// A typed read of a broadcast operand asks its source once, for one position
// along each repeated axis, and repeats those values however the reader is
// drained (chunks of several sizes and single items, across runs): the items
// of the expanded read. A cast above it repeats where it does.
struct RepeatCase {
  // Used as the suffix of the test's name, so it has to be unique among the cases and free of
  // spaces and punctuation.
  const char* name;
  U64s source, target;
  RegionVec region;
  // The source region the read asks for.
  RegionVec distinct;
  // One flag per target axis, decided by the shapes alone: in the OneRow case axis 0 is flagged
  // although the region takes a single row of it.
  std::vector<bool> repeated;
};

class ShapeOpsBroadcastTyped : public testing::TestWithParam<RepeatCase> {};

template <class T, class Reader>
std::vector<T> drain_unevenly(Reader& reader) {
  // Pieces rotate through a chunk of 32, a chunk of 5 and a single item. When too few items remain
  // for a chunk, one item is taken instead, so a chunk never runs past the end. The 108 items of
  // the Channel case leave as 32, 5, 1, 32, 5, 1, 32, which puts chunk edges in the middle of
  // runs.
  std::vector<T> items;
  for (int piece = 0; reader.remaining() > 0; ++piece) {
    if (piece % 3 == 0 && reader.remaining() >= 32) {
      const auto chunk = reader.template next_items<32>();
      items.insert(items.end(), chunk.begin(), chunk.end());
    } else if (piece % 3 == 1 && reader.remaining() >= 5) {
      const auto chunk = reader.template next_items<5>();
      items.insert(items.end(), chunk.begin(), chunk.end());
    } else {
      items.push_back(reader.next());
    }
  }
  return items;
}

TEST_P(ShapeOpsBroadcastTyped, EachValueIsReadOnceAndRepeated) {
  const RepeatCase& c = GetParam();
  auto src = recorded(c.source, U32s(c.source.begin(), c.source.end()), Tags(c.source.size(), F));
  const ArrayStorageAny node = broadcast_operand(src.any, c.target);
  const AxisFlags repeated = node.repeated_axes();
  EXPECT_EQ(std::vector<bool>(repeated.begin(), repeated.end()), c.repeated);
  ReadContext ctx;
  const std::uint64_t count = region_nitems(c.region.span());
  TestBuffer expanded(count * 4);
  // The untyped read expands the values in full and serves as the reference for both typed readers
  // below.
  node.read_data(c.region.span(), expanded.span(), ctx);

  // The reference read above also reached the source, so its record is dropped before counting.
  src.calls->clear();
  auto reader = read_data_typed<std::int32_t>(node, c.region.span(), ctx);
  // Checked before any item is taken: creating the reader does the source read, and draining must
  // work from those values.
  ASSERT_EQ(src.calls->size(), 1u);
  EXPECT_EQ(src.calls->back(), c.distinct);
  // The reader counts repeated items, not stored ones: 108 for the Channel case, from 3 source
  // values.
  ASSERT_EQ(reader.remaining(), count);
  EXPECT_EQ(drain_unevenly<std::int32_t>(reader), expanded.as<std::int32_t>());

  const ArrayStorageAny cast = *ops::cast::cast_to(node, Ty<double>::dtype());
  EXPECT_EQ(cast.repeated_axes(), repeated);
  src.calls->clear();
  auto wide = read_data_typed<double>(cast, c.region.span(), ctx);
  ASSERT_EQ(src.calls->size(), 1u);
  EXPECT_EQ(src.calls->back(), c.distinct);
  // Every i32 has an exact double, so the converted values can be compared for equality.
  const std::vector<std::int32_t> want = expanded.as<std::int32_t>();
  EXPECT_EQ(drain_unevenly<double>(wide), std::vector<double>(want.begin(), want.end()));
}

// The distinct region has the source's axes, not the target's. In Mixed, (4, 1, 6) lines up with
// the last three axes of (3, 4, 5, 6), so 90 requested items come from a source box of 2 by 1 by
// 3, and the leading target axis has no counterpart in it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShapeOpsBroadcastTyped,
    testing::Values(
        RepeatCase{"Channel",
                   {3, 1, 1},
                   {4, 3, 5, 6},
                   {{1, 3}, {0, 3}, {1, 4}, {0, 6}},
                   {{0, 3}, {0, 1}, {0, 1}},
                   {true, false, true, true}},
        RepeatCase{"Row", {7}, {5, 7}, {{1, 4}, {2, 7}}, {{2, 7}}, {true, false}},
        RepeatCase{"Column", {5, 1}, {5, 7}, {{0, 5}, {0, 7}}, {{0, 5}, {0, 1}}, {false, true}},
        RepeatCase{"OneValue", {1, 1}, {9, 11}, {{2, 9}, {3, 10}}, {{0, 1}, {0, 1}}, {true, true}},
        RepeatCase{"Mixed",
                   {4, 1, 6},
                   {3, 4, 5, 6},
                   {{0, 3}, {1, 3}, {0, 5}, {2, 5}},
                   {{1, 3}, {0, 1}, {2, 5}},
                   {true, false, true, false}},
        // One position along the repeated axis: read as it stands.
        RepeatCase{"OneRow", {1, 8}, {6, 8}, {{2, 3}, {0, 8}}, {{0, 1}, {0, 8}}, {true, false}}),
    [](const auto& info) { return std::string(info.param.name); });

// Views that repeat nothing report nothing, and an identity broadcast passes
// its source's flags on.
TEST(ShapeOpsBroadcast, RepeatedAxesPassThroughViews) {
  // Having no repeated axis is reported as an empty list, not as a list of false flags.
  EXPECT_TRUE(iota({2, 3}).repeated_axes().empty());
  EXPECT_TRUE(broadcast_operand(iota({2, 3}), U64s{2, 3}).repeated_axes().empty());
  const ArrayStorageAny row = make_any<Broadcast>(iota({1, 3}), U64s{4, 3});
  // The shape already matches, so no axis is enlarged again and the flags are still those of row.
  const ArrayStorageAny same = broadcast_operand(row, U64s{4, 3});
  const AxisFlags flags = same.repeated_axes();
  EXPECT_EQ(std::vector<bool>(flags.begin(), flags.end()), (std::vector<bool>{true, false}));
  // The new axis goes in at position 1, giving (4, 1, 3). It has length 1 and repeats nothing, so
  // a false flag is inserted between the two existing ones.
  const ArrayStorageAny lifted = make_any<InsertAxis>(row, U64s{1});
  const AxisFlags lifted_flags = lifted.repeated_axes();
  EXPECT_EQ(std::vector<bool>(lifted_flags.begin(), lifted_flags.end()),
            (std::vector<bool>{true, false, false}));
}

}  // namespace
