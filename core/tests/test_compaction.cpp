// Compaction: exact round trips for every element type and filter chain, the
// zero padding of edge blocks, the block order of the data section, the chunk
// plan, reads of the source, and geometry refused before anything is read.
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "error_fixtures.hpp"
#include "nuv/array.hpp"
#include "nuv/ops/shape_ops/concatenate.hpp"
#include "nuv/ops/shape_ops/slice.hpp"
#include "nuv/storage/compaction.hpp"
#include "nuv/storage/compressed.hpp"
#include "nuv/storage/scalar.hpp"
#include "storage_fixtures.hpp"
#include "type_lists.hpp"

using namespace nuv;
using namespace nuv::storage;
using nuv::test::expect_error;
using nuv::test::TestBuffer;

namespace {

// Gives element i a value fixed by its index alone, so a test can rebuild the expected data
// without storing it. Each branch suits one kind of scalar, since the values are later compared
// byte for byte. A new scalar type falls through to the integer branch unless it gets its own.
template <class T>
T value_at(std::size_t i) {
  if constexpr (std::is_same_v<T, bool>) {
    // True at 0, 3, 6 and so on, a period that lines up with neither a byte of 8 flags nor the
    // block widths 4 and 8 used below.
    return i % 3 == 0;
  } else if constexpr (std::is_same_v<T, Half>) {
    // Sets the stored bits directly, so no rounding from a wider float comes into the expected
    // value.
    return Half{static_cast<std::uint16_t>(0x3C00 + 37 * i)};
  } else if constexpr (std::is_same_v<T, Complex<float>> || std::is_same_v<T, Complex<double>>) {
    using F = decltype(T{}.re);
    // Element 3 is {1.5, -4}. The imaginary part is at most -1, so a valid element can't be
    // mistaken for zero padding, and swapped parts show up.
    return {static_cast<F>(i) * F(0.5), -static_cast<F>(i) - F(1)};
  } else if constexpr (std::is_floating_point_v<T>) {
    // Steps of a quarter are exact in binary floating point: element 0 is -3, element 12 is 0,
    // element 13 is 0.25.
    return static_cast<T>(i) * T(0.25) - T(3);
  } else {
    // The product is taken in 64 bits and then cut to the width of T, so even one-byte types get
    // scattered values: for uint8, elements 0, 1 and 2 are 0, 177 and 98.
    return static_cast<T>(std::uint64_t{i} * 2654435761u);
  }
}

// std::vector<bool> packs bits; bools are held as bytes of 0 and 1 instead.
template <class T>
using Held = std::conditional_t<std::is_same_v<T, bool>, std::uint8_t, T>;

// Fills the elements by flat index. The shape only sets how many there are, so values[r * columns
// + c] is the element at row r, column c when the vector is read in row-major order, which the
// tests below rely on.
template <class T>
std::vector<Held<T>> values_for(std::span<const std::uint64_t> shape) {
  std::vector<Held<T>> values(test::product(shape));
  for (std::size_t i = 0; i < values.size(); ++i)
    values[i] = value_at<T>(i);
  return values;
}

// The reference points into the node, so the array that owns it has to stay alive while the table
// is used. Callers therefore keep the result in a named variable.
const BlockTable& table_of(const ArrayStorageAny& node) {
  const auto* compact = node.as_compact();
  if (compact == nullptr) ADD_FAILURE() << "not a compressed node";
  return compact->table();
}

// Sets the block shape and nothing else. Tags, sizes, filters and level stay unset, which leaves
// plan_compaction to complete them.
ArrayParams with_block(std::span<const std::uint32_t> block) {
  ArrayParams params;
  params.set_block_shape(block);
  return params;
}

// Carries no state; it exists so that each scalar type becomes a test of its own and a failure
// names the type.
template <class T>
class CompactRoundTrip : public ::testing::Test {};

using AllScalarTypes = nuv::test::TestTypes<nuv::ops::common::Scalars>;
// The list is the library's own set of scalars, so a type added there is tested here too, and
// value_at has to compile for it.
TYPED_TEST_SUITE(CompactRoundTrip, AllScalarTypes);

// Compacts the same source twice, once with a block shape that doesn't divide the array and once
// with the shape left to tuning, and compares the values read back as raw bytes.
TYPED_TEST(CompactRoundTrip, IsExactWithEdgeBlocksAndWithTunedBlocks) {
  using T = TypeParam;
  const std::uint64_t shape[] = {13, 21};
  const auto values = values_for<T>(shape);
  // The dtype is passed explicitly because bools are held as uint8 here, and the vector's element
  // type alone couldn't tell the two apart.
  const auto source = test::plain_from(values, shape, Dtype::scalar(ScalarTraits<T>::kind));
  ReadContext ctx;
  // 13 x 21 in blocks of 4 x 8 gives a 4 x 3 grid whose last row of blocks holds 1 valid row and
  // whose last column holds 5 valid columns.
  const std::uint32_t block[] = {4, 8};
  for (ArrayParams params : {with_block(block), ArrayParams{}}) {
    const Array result = Array(source).compact_with(params, ctx);
    EXPECT_EQ(result.dtype(), Dtype::scalar(ScalarTraits<T>::kind));
    EXPECT_EQ(test::read_all(result.storage(), ctx), test::to_bytes(values));
    // The plan is worked out a second time, apart from compact_with, so this also shows that
    // planning gives the same answer for the same source and params.
    EXPECT_EQ(result.storage().block_shape(), plan_compaction(source, params).block_shape);
  }
}

// Elements that aren't plain scalars: a record with a gap between its fields, and an item that is
// itself a short array. Both must come back as the same bytes under either shuffle, whose work
// depends on the item size.
TEST(Compact, StructAndInnerShapeDtypes) {
  std::vector<DtypeField> fields;
  fields.push_back({"x", 0, Dtype::scalar(DtypeScalarKind::F64)});
  fields.push_back({"flag", 8, Dtype::scalar(DtypeScalarKind::U8)});
  // flag ends at byte 9 and n starts at byte 12, so bytes 9 to 11 belong to no field. The
  // comparison covers them as well, so compaction has to carry whole items and not field by field.
  fields.push_back({"n", 12, Dtype::scalar(DtypeScalarKind::I32)});
  const Dtype record = Dtype::new_struct(std::move(fields), {}, 16, Alignment::of(8));
  Dtype triple = Dtype::scalar(DtypeScalarKind::F32);
  // Three F32 values make an item of 12 bytes, a size that is not a power of two.
  const std::uint16_t inner[] = {3};
  triple.set_shape(inner);
  ASSERT_EQ(triple.itemsize(), 12);

  const std::uint64_t shape[] = {7, 5};
  const std::uint32_t block[] = {2, 2};
  for (const Dtype& dtype : {record, triple}) {
    // 35 is 7 * 5 elements, giving 560 bytes for the record and 420 for the triple. Bytes are
    // filled directly, gaps included.
    std::vector<std::uint8_t> bytes(35 * dtype.itemsize());
    for (std::size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<std::uint8_t>(i * 13 + 1);
    const auto source = test::plain_from(bytes, shape, dtype);
    for (const codec::FilterList& filters : {codec::FilterList{codec::Filter::ByteShuffle},
                                             codec::FilterList{codec::Filter::BitShuffle}}) {
      ArrayParams params = with_block(block);
      params.set_filters(filters.span());
      ReadContext ctx;
      const Array result = Array(source).compact_with(params, ctx);
      EXPECT_EQ(result.dtype(), dtype);
      EXPECT_EQ(test::read_all(result.storage(), ctx), test::to_bytes(bytes)) << dtype.debug();
    }
  }
}

// One filter chain and level to try. The name becomes part of the test's name, so it has to be
// unique and made of letters, digits and underscores.
struct ChainCase {
  const char* name;
  std::vector<codec::Filter> filters;
  std::uint32_t level;
};

class CompactFilterChain : public ::testing::TestWithParam<ChainCase> {};

// Reading the values back isn't enough here, since a chain applied and undone in the same wrong
// order would still round trip. The table's recorded filters are therefore compared with the
// requested ones in order.
TEST_P(CompactFilterChain, RoundTripsAndRecordsTheChainInOrder) {
  const auto& c = GetParam();
  const std::uint64_t shape[] = {9, 10};
  const auto values = values_for<std::int32_t>(shape);
  const auto source = test::plain_from(values, shape);
  const std::uint32_t block[] = {4, 4};
  ArrayParams params = with_block(block);
  params.set_filters(c.filters).set_level(c.level);
  ReadContext ctx;
  const Array result = Array(source).compact_with(params, ctx);
  EXPECT_EQ(test::read_all(result.storage(), ctx), test::to_bytes(values));
  const auto& table = table_of(result.storage());
  EXPECT_EQ(std::vector<codec::Filter>(table.filters().begin(), table.filters().end()), c.filters);
  EXPECT_EQ(result.storage().codec_spec().codec.level, c.level);
}

using codec::Filter;
// The chains run from empty to four filters and include repeats. byte_bit and bit_byte differ in
// order alone, so a reversed chain fails them.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompactFilterChain,
    ::testing::Values(
        ChainCase{"none", {}, 3}, ChainCase{"byte", {Filter::ByteShuffle}, 3},
        ChainCase{"bit", {Filter::BitShuffle}, 3},
        ChainCase{"byte_bit", {Filter::ByteShuffle, Filter::BitShuffle}, 3},
        ChainCase{"bit_byte", {Filter::BitShuffle, Filter::ByteShuffle}, 3},
        ChainCase{"three", {Filter::BitShuffle, Filter::ByteShuffle, Filter::BitShuffle}, 1},
        ChainCase{
            "four_level_0",
            {Filter::ByteShuffle, Filter::ByteShuffle, Filter::BitShuffle, Filter::BitShuffle},
            0},
        ChainCase{"level_19", {Filter::ByteShuffle}, 19}),
    [](const auto& info) { return std::string(info.param.name); });

// Shape (5, 7) in (2, 4) blocks: grid (3, 2); blocks 1, 3, 4 and 5 reach past
// the edge and must hold zeros there.
TEST(Compact, EdgeBlocksAreZeroPadded) {
  const std::uint64_t shape[] = {5, 7};
  const std::uint32_t block[] = {2, 4};
  // Values run from 1 to 35, so no valid element is 0 and each zero found in a block must be
  // padding.
  std::vector<std::uint16_t> values(35);
  for (std::size_t i = 0; i < 35; ++i)
    values[i] = static_cast<std::uint16_t>(i + 1);
  ReadContext ctx;
  ArrayParams params = with_block(block);
  const Array result = Array(test::plain_from(values, shape)).compact_with(params, ctx);
  const auto& table = table_of(result.storage());
  ASSERT_EQ(table.nblocks(), 6u);
  ASSERT_EQ(table.block_size(), 8u);
  // Blocks are numbered row by row over the two-column grid, hence b / 2 and b % 2. Block 3 starts
  // at row 2, column 4 and should hold 19, 20, 21, 0 and then 26, 27, 28, 0.
  for (std::uint64_t b = 0; b < 6; ++b) {
    TestBuffer out(16);
    // The block is read from the table itself, because a read through the array stops at the
    // array's edge and would not show the padding.
    table.read_block(b, out.span(), ctx);
    std::vector<std::uint16_t> expected(8, 0);
    const std::uint64_t bi = b / 2, bj = b % 2;
    for (std::uint64_t i = 0; i < 2; ++i) {
      for (std::uint64_t j = 0; j < 4; ++j) {
        const std::uint64_t r = bi * 2 + i, c = bj * 4 + j;
        // Cells past row 4 or column 6 keep the zero that expected was filled with.
        if (r < 5 && c < 7) expected[i * 4 + j] = values[r * 7 + c];
      }
    }
    EXPECT_EQ(out.as<std::uint16_t>(), expected) << "block " << b;
  }
  // Block 5: 1 x 3 valid elements at its origin, zeros in the other 5 cells.
  TestBuffer last(16);
  table.read_block(5, last.span(), ctx);
  EXPECT_EQ(last.as<std::uint16_t>(), (std::vector<std::uint16_t>{33, 34, 35, 0, 0, 0, 0, 0}));
}

// Stale bytes of an earlier, full block must not leak into a later edge block.
TEST(Compact, EdgeBlockAfterFullBlockIsCleared) {
  // Block 0 holds 7 and 8, block 1 holds 9 and one cell of padding. A work buffer reused without
  // clearing would give 9, 8 for block 1.
  const std::uint64_t shape[] = {3};
  const std::uint32_t block[] = {2};
  const std::vector<std::uint8_t> values = {7, 8, 9};
  ReadContext ctx;
  ArrayParams params = with_block(block);
  const Array result = Array(test::plain_from(values, shape)).compact_with(params, ctx);
  TestBuffer out(2);
  table_of(result.storage()).read_block(1, out.span(), ctx);
  EXPECT_EQ(out.as<std::uint8_t>(), (std::vector<std::uint8_t>{9, 0}));
}

// An extent of 0 on one axis leaves no elements and so no blocks. The result still needs a valid,
// empty table and the full shape, and the counting wrapper shows that the source wasn't asked for
// even an empty region.
TEST(Compact, ZeroExtentSourceIsNeverRead) {
  const std::uint64_t shape[] = {4, 0, 3};
  auto counting = std::make_shared<test::CountingNode>(Scalar::make<float>(1.0f, shape));
  // The log is shared with the node, so calls made after this line still appear in it.
  const auto calls = counting->calls();
  ArrayParams params;
  ReadContext ctx;
  const Array result = Array(ArrayStorageAny(counting)).compact_with(params, ctx);
  EXPECT_TRUE(calls->empty());
  const auto& table = table_of(result.storage());
  EXPECT_EQ(table.nblocks(), 0u);
  EXPECT_TRUE(table.locations().empty());
  EXPECT_TRUE(table.data().empty());
  EXPECT_EQ(result.shape()[1], 0u);
  EXPECT_TRUE(test::read_all(result.storage(), ctx).empty());
}

// With no axes the grid is an empty product, which is 1 and not 0: the single element gets a block
// of its own.
TEST(Compact, ZeroDimensionalSourceIsOneBlock) {
  const std::vector<double> value = {6.5};
  ReadContext ctx;
  ArrayParams params;
  const Array result =
      Array(test::plain_from(value, std::span<const std::uint64_t>{})).compact_with(params, ctx);
  const auto& table = table_of(result.storage());
  EXPECT_EQ(table.nblocks(), 1u);
  ASSERT_EQ(table.locations().size(), 1u);
  // Each location entry describes two blocks: block b sits in entry b / 2, slot b % 2. With an odd
  // number of blocks the last slot has no block and stays zero.
  EXPECT_EQ(table.locations()[0].offset[1], 0u);
  EXPECT_EQ(table.locations()[0].length[1], 0u);
  // The one encoded block makes up the whole data section.
  EXPECT_EQ(table.locations()[0].length[0], table.data().size());
  EXPECT_EQ(test::read_all(result.storage(), ctx), test::to_bytes(value));
}

// Grid (2, 4) read in chunks of (2, 2) blocks: the data section holds the
// blocks chunk by chunk, 0 1 4 5 then 2 3 6 7.
TEST(Compact, DataSectionFollowsTheChunkWalk) {
  const std::uint64_t shape[] = {4, 8};
  const std::uint32_t block[] = {2, 2};
  const auto values = values_for<std::int64_t>(shape);
  auto counting = std::make_shared<test::CountingNode>(test::plain_from(values, shape));
  const auto calls = counting->calls();
  const ArrayStorageAny source(counting);
  ArrayParams params = with_block(block);
  // Planning doesn't read the source; the count of exactly two calls checked below would fail if
  // it did.
  CompactionPlan plan = plan_compaction(source, params);
  EXPECT_EQ(plan.block_grid, (DimDyn{2, 4}));
  EXPECT_EQ(plan.nblocks, 8u);
  const std::uint64_t chunk[] = {2, 2};
  // The chunk is set by hand so that the expected order doesn't depend on how the planner sizes
  // chunks. chunk_shape follows it in elements: 2 blocks of 2 on each axis make 4 x 4.
  plan.set_chunk_blocks(chunk);
  EXPECT_EQ(plan.chunk_shape, (DimDyn{4, 4}));

  ReadContext ctx;
  test::RecordingSink sink;
  write_compacted_blocks(source, plan, ctx, sink);
  std::vector<std::uint64_t> order;
  for (const auto& w : sink.written)
    order.push_back(w.index);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{0, 1, 4, 5, 2, 3, 6, 7}));
  // Checked before the second walk below, which reads the source again and adds its own calls to
  // the same log.
  ASSERT_EQ(calls->size(), 2u) << "one read per chunk";
  EXPECT_EQ((*calls)[0], (RegionVec{{0, 4}, {0, 4}}));
  EXPECT_EQ((*calls)[1], (RegionVec{{0, 4}, {4, 8}}));

  // The in-memory builder lays the same blocks out in the same order.
  OwnedBlockTableBuilder builder(plan.nblocks, plan.block_elements, source.dtype(),
                                 plan.codec.filters);
  write_compacted_blocks(source, plan, ctx, builder);
  // Finalizing consumes the builder, so it comes after all the blocks have been written.
  const BlockTable table = std::move(builder).finalize();
  std::vector<std::byte> concatenated;
  std::uint64_t offset = 0;
  // Goes through the blocks in the order they were written, with offset as the sum of the lengths
  // so far. Matching offsets mean the data section has neither gaps nor overlaps.
  for (const auto& w : sink.written) {
    EXPECT_EQ(table.locations()[w.index / 2].offset[w.index % 2], offset) << w.index;
    EXPECT_EQ(table.locations()[w.index / 2].length[w.index % 2], w.bytes.size());
    offset += w.bytes.size();
    concatenated.insert(concatenated.end(), w.bytes.begin(), w.bytes.end());
  }
  EXPECT_EQ(std::vector<std::byte>(table.data().begin(), table.data().end()), concatenated);
  const auto& l = sink.written;
  // Entry 2 describes blocks 4 and 5, written third and fourth. Block 4 therefore starts right
  // after blocks 0 and 1, ahead of blocks 2 and 3.
  EXPECT_EQ(table.locations()[2].offset[0], l[0].bytes.size() + l[1].bytes.size());
  EXPECT_EQ(table.locations()[2].offset[1],
            l[0].bytes.size() + l[1].bytes.size() + l[2].bytes.size());
}

// Chunks follow the source's own layout: preset = source block / new block,
// scaled towards the source's read size (not the caller's) in new blocks.
TEST(Compact, ChunkPlanComesFromTheSourceLayout) {
  const std::uint64_t shape[] = {64, 64};
  const std::uint32_t source_block[] = {8, 8};
  const std::uint32_t block[] = {2, 2};
  const auto source = ArrayStorageAny(std::make_shared<test::CountingNode>(
      test::plain_from(values_for<double>(shape), shape), test::make_spec(source_block, 4096)));
  // 0 stands for a read size left unset. 1 is far below the size of a block, so the plan would
  // come out different if the caller's value steered the chunks.
  for (std::uint64_t caller_read_size : {0u, 1u}) {
    ArrayParams params = with_block(block);
    if (caller_read_size != 0) params.read_size = caller_read_size;
    const CompactionPlan plan = plan_compaction(source, params);
    // 2 x 2 elements of 8 bytes. The source's 8 x 8 blocks over these give the preset of 4 x 4,
    // which is 16 blocks; reaching 128 takes a factor of 8, all of it on the last axis: 4 * 8 =
    // 32.
    EXPECT_EQ(plan.block_bytes, 32u);
    // Preset (4, 4) scaled towards 4096 / 32 = 128 blocks from the last axis.
    EXPECT_EQ(plan.chunk_blocks, (DimDyn{4, 32}));
    EXPECT_EQ(plan.chunk_shape, (DimDyn{8, 64}));
  }
}

// Source blocks and new blocks don't line up on any axis, so chunks that followed the source's
// blocks exactly would cut new blocks in two. Each read is checked for whole new blocks, and all
// reads together for covering the array.
TEST(Compact, ReadsEverySourceElementOnceInWholeBlocks) {
  const std::uint64_t shape[] = {37, 23, 5};
  const std::uint32_t source_block[] = {4, 4, 5};
  const std::uint32_t block[] = {3, 2, 2};
  const auto values = values_for<std::uint16_t>(shape);
  auto counting = std::make_shared<test::CountingNode>(test::plain_from(values, shape),
                                                       test::make_spec(source_block, 512));
  const auto calls = counting->calls();
  ArrayParams params = with_block(block);
  ReadContext ctx;
  const Array result = Array(ArrayStorageAny(counting)).compact_with(params, ctx);
  EXPECT_EQ(test::read_all(result.storage(), ctx), test::to_bytes(values));
  std::vector<int> hits(test::product(shape), 0);
  // With a single read of everything, the checks below would pass without showing anything about
  // chunks.
  ASSERT_GT(calls->size(), 1u);
  for (const auto& region : *calls) {
    for (std::size_t k = 0; k < 3; ++k) {
      // A read starts on a block edge, and ends on one or at the array's own edge.
      EXPECT_EQ(region[k].start % block[k], 0u);
      EXPECT_TRUE(region[k].end % block[k] == 0 || region[k].end == shape[k]);
    }
    // Marks each element of the region by its row-major index in the 37 x 23 x 5 array.
    for (auto i = region[0].start; i < region[0].end; ++i)
      for (auto j = region[1].start; j < region[1].end; ++j)
        for (auto k = region[2].start; k < region[2].end; ++k)
          ++hits[(i * 23 + j) * 5 + k];
  }
  // The set holds 1 alone when no element was skipped (0) or read twice (2).
  EXPECT_EQ(std::set<int>(hits.begin(), hits.end()), std::set<int>{1});
}

// Two generations: with no params a compressed source keeps its own layout
// and codec, giving the same encoded blocks; with another layout it is
// decoded and re-encoded.
TEST(Compact, CompressedSourceRoundTripsThroughTwoGenerations) {
  const std::uint64_t shape[] = {30, 17};
  const auto values = values_for<float>(shape);
  ReadContext ctx;
  const std::uint32_t first_block[] = {7, 5};
  ArrayParams first_params = with_block(first_block);
  first_params.set_filters(std::vector{Filter::BitShuffle}).set_level(5);
  const Array first = Array(test::plain_from(values, shape)).compact_with(first_params, ctx);

  ArrayParams inherit;
  const Array second = first.compact_with(inherit, ctx);
  EXPECT_EQ(second.storage().block_shape(), (BlockShape{7, 5}));
  EXPECT_EQ(second.storage().codec_spec().codec, first.storage().codec_spec().codec);
  const auto& t1 = table_of(first.storage());
  const auto& t2 = table_of(second.storage());
  // Equal counts have to hold before the loop uses one index for both tables.
  ASSERT_EQ(t1.nblocks(), t2.nblocks());
  for (std::uint64_t b = 0; b < t1.nblocks(); ++b) {
    const auto& e1 = t1.locations()[b / 2];
    const auto& e2 = t2.locations()[b / 2];
    // Lengths are compared first because memcmp takes its size from the first table. Each side
    // uses its own offset, so the check doesn't depend on where the block lies in either data
    // section.
    ASSERT_EQ(e1.length[b % 2], e2.length[b % 2]);
    EXPECT_EQ(std::memcmp(t1.data().data() + e1.offset[b % 2], t2.data().data() + e2.offset[b % 2],
                          e1.length[b % 2]),
              0);
  }

  // Blocks of 4 x 17 cut across the 7 x 5 ones, so no stored block can serve as it is.
  const std::uint32_t third_block[] = {4, 17};
  ArrayParams reshaped = with_block(third_block);
  const Array third = second.compact_with(reshaped, ctx);
  EXPECT_EQ(third.storage().block_shape(), (BlockShape{4, 17}));
  EXPECT_EQ(test::read_all(third.storage(), ctx), test::to_bytes(values));
}

TEST(Compact, BlockShapeWithoutTagsIsKept) {
  const std::uint64_t shape[] = {100, 60};
  const auto source = test::plain_from(values_for<double>(shape), shape);
  // The source asks for no particular block shape, so the Fixed tags seen below can only come from
  // the shape given in the params.
  ASSERT_EQ(source.spec().block_shape_tag()[0], BlockShapeTag::Any);
  const std::uint32_t block[] = {3, 7};
  ArrayParams params = with_block(block);
  ReadContext ctx;
  const Array result = Array(source).compact_with(params, ctx);
  EXPECT_EQ(result.storage().block_shape(), (BlockShape{3, 7}));
  // The plan holds the completed params, and the result is made with them.
  const CompactionPlan plan = plan_compaction(source, params);
  EXPECT_EQ(plan.block_shape, (BlockShape{3, 7}));
  EXPECT_EQ(plan.block_shape_tag, (BlockShapeTags{BlockShapeTag::Fixed, BlockShapeTag::Fixed}));
  EXPECT_EQ(result.storage().spec().block_shape_tag(), plan.block_shape_tag);
  // The sizes left unset are inherited from the source.
  EXPECT_EQ(plan.block_size, source.spec().block_size());
  EXPECT_EQ(plan.read_size, source.spec().read_size());
  EXPECT_EQ(result.storage().spec().block_size(), plan.block_size);
  EXPECT_EQ(result.storage().spec().read_size(), plan.read_size);
  // The caller's params are left as given.
  EXPECT_FALSE(params.block_size.has_value());
}

// Watches the source's node through a weak pointer and drops the last strong one held here. The
// context is still alive at that point, so the check covers anything kept there as well as in the
// result.
TEST(Compact, ResultKeepsNoLinkToItsSource) {
  const std::uint64_t shape[] = {10, 10};
  const auto values = values_for<std::int16_t>(shape);
  // Held in an optional so that the test can destroy it while the result lives on.
  std::optional<ArrayStorageAny> source = test::plain_from(values, shape);
  std::weak_ptr<const ArrayStorage> watch = source->node();
  ArrayParams params;
  ReadContext ctx;
  const Array result = Array(*source).compact_with(params, ctx);
  source.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(test::read_all(result.storage(), ctx), test::to_bytes(values));
}

// A source with one value at all positions has no blocks to take a layout from, yet its result
// reads back as 150 (50 * 3) full elements.
TEST(Compact, ConstantSource) {
  const std::uint64_t shape[] = {50, 3};
  ReadContext ctx;
  ArrayParams params;
  const Array result =
      Array(Scalar::make<Complex<float>>({1.0f, -1.0f}, shape)).compact_with(params, ctx);
  const auto bytes = test::read_all(result.storage(), ctx);
  const auto expected = test::to_bytes(std::vector<Complex<float>>(150, {1.0f, -1.0f}));
  EXPECT_EQ(bytes, expected);
}

// A block of 2^32 bytes cannot be described; refused before the source is read.
TEST(Compact, BlocksOf4GiBAreRefusedBeforeAnyRead) {
  // The array has 2^34 elements, far too many to hold in a test, so the source is a constant.
  const std::uint64_t shape[] = {std::uint64_t{1} << 17, std::uint64_t{1} << 17};
  auto counting = std::make_shared<test::CountingNode>(Scalar::make<std::uint8_t>(1, shape));
  const auto calls = counting->calls();
  // 2^16 * 2^16 one-byte elements are exactly 2^32 bytes, the smallest size that no longer fits in
  // 32 bits.
  const std::uint32_t block[] = {1u << 16, 1u << 16};
  ArrayParams params = with_block(block);
  ReadContext ctx;
  expect_error([&] { Array(ArrayStorageAny(counting)).compact_with(params, ctx); },
               ErrorKind::InvalidArgument,
               "block_shape [65536, 65536] with item size 1 gives blocks of 2^32 bytes or more");
  EXPECT_TRUE(calls->empty());
}

TEST(Compact, TuningErrorsComeBeforeAnyRead) {
  const std::uint64_t shape[] = {10, 4};
  auto counting = std::make_shared<test::CountingNode>(Scalar::make<float>(1.0f, shape));
  const auto calls = counting->calls();
  const std::uint32_t block[] = {0, 4};
  ArrayParams params = with_block(block);
  ReadContext ctx;
  try {
    Array(ArrayStorageAny(counting)).compact_with(params, ctx);
    // Reached when nothing was thrown. FAIL records the failure and returns; it doesn't throw, so
    // the handler below doesn't catch it.
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "block_shape [0, 4] is invalid for array shape [10, 4]");
  }
  EXPECT_TRUE(calls->empty());
}

// Blocks of 4 x 16 bytes match the source's read size of 64, so the walk takes four chunks of one
// block each. The source fails on its third read.
TEST(Compact, AFailingChunkReadEndsTheCall) {
  const std::uint64_t shape[] = {16, 16};
  const std::uint32_t source_block[] = {4, 16};
  const std::uint32_t block[] = {4, 16};
  auto counting =
      std::make_shared<test::CountingNode>(test::plain_from(values_for<std::uint8_t>(shape), shape),
                                           test::make_spec(source_block, 64), 2);
  const auto calls = counting->calls();
  ArrayParams params = with_block(block);
  ReadContext ctx;
  try {
    Array(ArrayStorageAny(counting)).compact_with(params, ctx);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "injected failure");
  }
  // Two good reads and the failing one: the error stops the walk, and the fourth chunk is never
  // asked for.
  EXPECT_EQ(calls->size(), 3u);
  // The context stays usable.
  ArrayParams again;
  // Runs on the same context that the failed call used.
  const Array ok =
      Array(test::plain_from(values_for<std::uint8_t>(shape), shape)).compact_with(again, ctx);
  EXPECT_EQ(ok.shape()[0], 16u);
}

// Tuning a tuned layout again need not give the same blocks (a multiple-of
// axis whose minimum extent beat the budget): the new node must keep the block
// shape that cut its table, not re-tune it.
TEST(Compact, NodeKeepsTheBlockShapeThatCutTheTable) {
  const std::uint64_t shape[] = {1000};
  const auto values = values_for<std::uint8_t>(shape);
  const std::uint32_t block[] = {3};
  const BlockShapeTag tags[] = {BlockShapeTag::MultipleOf};
  ArrayParams params = with_block(block);
  params.set_block_shape_tag(tags);
  // A budget that is not a multiple of 3, so it can't be met exactly by a block shape that keeps
  // to the tag.
  params.block_size = 10;
  ReadContext ctx;
  const auto source = test::plain_from(values, shape);
  const Array result = Array(source).compact_with(params, ctx);
  const auto& table = table_of(result.storage());
  const CompactionPlan plan = plan_compaction(source, params);
  EXPECT_EQ(plan.block_shape.size(), 1u);
  // Asks only that the tag is respected, so the test doesn't fix which multiple the tuning picks.
  // What matters is that node, table and plan agree on it.
  EXPECT_EQ(plan.block_shape[0] % 3, 0u);
  EXPECT_EQ(result.storage().block_shape(), plan.block_shape);
  EXPECT_EQ(table.block_size(), plan.block_shape[0]);
  EXPECT_EQ(result.storage().spec().block_shape_tag(), plan.block_shape_tag);
  EXPECT_EQ(test::read_all(result.storage(), ctx), test::to_bytes(values));
}

// Chunks of one block each (the source reads one block at a time): full blocks
// and edge blocks alike must come out exact and zero-padded.
TEST(Compact, OneBlockChunksRoundTripWithPadding) {
  const std::uint64_t shape[] = {10, 7};
  const std::uint32_t block[] = {4, 3};
  const auto values = values_for<std::int32_t>(shape);
  // The source reports the same block shape as the one asked for and a read size of 1, which keeps
  // the chunk from growing past one block. The 3 x 3 grid then takes nine reads.
  auto counting = std::make_shared<test::CountingNode>(test::plain_from(values, shape),
                                                       test::make_spec(block, 1));
  const auto calls = counting->calls();
  ArrayParams params = with_block(block);
  ReadContext ctx;
  const Array result = Array(ArrayStorageAny(counting)).compact_with(params, ctx);
  EXPECT_EQ(calls->size(), 9u) << "one read per block";
  EXPECT_EQ(test::read_all(result.storage(), ctx), test::to_bytes(values));
  const auto& table = table_of(result.storage());
  // One block is 4 * 3 elements of 4 bytes, padding included.
  TestBuffer corner(48);
  table.read_block(8, corner.span(), ctx);  // rows 8..9, column 6 only
  const auto cells = corner.as<std::int32_t>();
  EXPECT_EQ(cells[0], values[8 * 7 + 6]);
  // The second valid row starts at cell 3, because cells are laid out by the block's width of 3
  // and not by the width of the valid part.
  EXPECT_EQ(cells[3], values[9 * 7 + 6]);
  for (int i : {1, 2, 4, 5, 6, 7, 8, 9, 10, 11})
    EXPECT_EQ(cells[i], 0) << i;
}

// Eight axes: every per-axis list is at its capacity.
TEST(Compact, EightAxesRoundTrip) {
  const std::uint64_t shape[] = {2, 3, 1, 2, 3, 2, 1, 5};
  const std::uint32_t block[] = {1, 2, 1, 2, 2, 1, 1, 3};
  const auto values = values_for<std::uint16_t>(shape);
  ReadContext ctx;
  for (ArrayParams params : {with_block(block), ArrayParams{}}) {
    const Array result = Array(test::plain_from(values, shape)).compact_with(params, ctx);
    EXPECT_EQ(test::read_all(result.storage(), ctx), test::to_bytes(values));
    // Several ranges start inside a block or cross a block edge, such as 1 to 3 with blocks of 2
    // and 2 to 5 with blocks of 3, so the read has to gather pieces of blocks on several axes at
    // once.
    const IndexRange region[] = {{1, 2}, {1, 3}, {0, 1}, {0, 2}, {1, 3}, {0, 1}, {0, 1}, {2, 5}};
    EXPECT_EQ(test::read_region(result.storage(), region, ctx),
              test::reference_region(test::to_bytes(values), shape, 2, region));
  }
}

// Blocks of a compressed source that compaction made with the plan's settings
// are copied: the same bytes in the same order as decoding and re-encoding
// give, in a walk whose chunks span several blocks on both axes.
TEST(CopyThrough, GivesTheBytesAndOrderOfReencoding) {
  const std::uint64_t shape[] = {37, 23};
  const std::uint32_t block[] = {4, 5};
  const auto values = values_for<double>(shape);
  ReadContext ctx;
  ArrayParams first_params = with_block(block);
  const Array first = Array(test::plain_from(values, shape)).compact_with(first_params, ctx);
  // The wrapper passes reads on but doesn't show that it stands on a compressed array, so this
  // walk has to decode and encode. It gives the reference for the copied blocks.
  auto hidden = std::make_shared<test::CountingNode>(first.storage());
  std::vector<std::vector<test::RecordingSink::Written>> written;
  for (const ArrayStorageAny& source : {first.storage(), ArrayStorageAny(hidden)}) {
    ArrayParams params;
    CompactionPlan plan = plan_compaction(source, params);
    // The grid is 10 x 5, so chunks of 3 x 2 blocks leave a short chunk at the end of both axes.
    const std::uint64_t chunk[] = {3, 2};
    plan.set_chunk_blocks(chunk);
    test::RecordingSink sink;
    write_compacted_blocks(source, plan, ctx, sink);
    written.push_back(sink.written);
  }
  EXPECT_FALSE(hidden->calls()->empty()) << "the wrapper hides the compressed leaf";
  const BlockTable& table = table_of(first.storage());
  ASSERT_EQ(written[0].size(), table.nblocks());
  ASSERT_EQ(written[1].size(), table.nblocks());
  for (std::size_t i = 0; i < written[0].size(); ++i) {
    const auto& copied = written[0][i];
    EXPECT_EQ(copied.index, written[1][i].index) << i;
    EXPECT_EQ(copied.bytes, written[1][i].bytes) << i;
    // The copied bytes are also compared with the stored ones, which ties them to the source's
    // table and not just to the other walk.
    const auto stored = table.encoded_block(copied.index);
    EXPECT_EQ(copied.bytes, std::vector<std::byte>(stored.begin(), stored.end())) << i;
  }
  // A chunk is two blocks wide, so after blocks 0 and 1 the walk moves to the next block row,
  // which begins at 5.
  EXPECT_EQ(written[0][2].index, 5u) << "chunk order, not block order";
}

// A join of compressed parts whose blocks lie where the written blocks do
// copies them, decoding nothing; the bytes and order are those of encoding the
// join's values (through a wrapper that hides the views). Parts that end off
// a block edge decode what the blocks across them need.
TEST(CopyThrough, JoinsOfPartsOnBlockEdgesDecodeNothing) {
  const std::uint64_t shape[] = {44, 23};
  const std::uint32_t block[] = {8, 5};
  const auto values = values_for<double>(shape);
  ReadContext ctx;
  const Array whole = Array(test::plain_from(values, shape)).compact_with(with_block(block), ctx);
  // Blocks are 8 rows high. A cut at 16 falls on a block edge; at 20 the block of rows 16 to 23
  // needs values from both parts, and the second part's blocks are shifted by 4 rows against the
  // written ones.
  for (const std::uint64_t cut : {16, 20}) {
    std::vector<ArrayStorageAny> parts;
    for (const auto [lo, hi] : {std::pair<std::uint64_t, std::uint64_t>{0, cut}, {cut, 44}}) {
      ops::shape_ops::SliceSpec spec;
      spec.resize(2);
      spec[0] =
          ops::shape_ops::DimSlice{static_cast<std::int64_t>(lo), static_cast<std::int64_t>(hi), 1};
      ArrayParams params = with_block(block);
      // Each part is compacted separately, so its block grid starts at its own first row and not
      // at that of the whole array.
      parts.push_back(Array(make_any<ops::shape_ops::Slice>(whole.storage(), spec.span()))
                          .compact_with(params, ctx)
                          .storage());
    }
    const ArrayStorageAny joined = make_any<ops::shape_ops::Concatenate>(parts, 0);
    std::vector<std::vector<test::RecordingSink::Written>> written;
    std::uint64_t decoded_by_join = 0;
    for (const ArrayStorageAny& source :
         {joined, ArrayStorageAny(std::make_shared<test::CountingNode>(joined))}) {
      ArrayParams params;
      const CompactionPlan plan = plan_compaction(source, params);
      test::RecordingSink sink;
      // A new context for each walk, so its decode count belongs to that walk alone.
      ReadContext walk_ctx;
      write_compacted_blocks(source, plan, walk_ctx, sink);
      written.push_back(sink.written);
      // Only the first source, the join that can be seen through, is counted. The wrapped one is
      // there for its bytes.
      if (written.size() == 1) decoded_by_join = walk_ctx.counts().decoded_blocks;
    }
    // Compares two truths, so it checks both directions: no decodes when the cut is on a block
    // edge, and at least one when it is not.
    EXPECT_EQ(decoded_by_join == 0, cut % block[0] == 0) << cut;
    ASSERT_EQ(written[0].size(), written[1].size());
    for (std::size_t i = 0; i < written[0].size(); ++i) {
      EXPECT_EQ(written[0][i].index, written[1][i].index) << cut << " " << i;
      EXPECT_EQ(written[0][i].bytes, written[1][i].bytes) << cut << " " << i;
    }
  }
}

// Only the settings compaction recorded with a table let its blocks through,
// and then nothing is decoded: level-3 blocks recorded as level 9 are copied
// as they are, while the same blocks unrecorded (as from an archive) are
// re-encoded at level 9.
TEST(CopyThrough, TrustsOnlyTheSettingsCompactionRecorded) {
  const std::uint64_t shape[] = {64, 48};
  const std::uint32_t block[] = {32, 16};
  // The unrecorded case can only be told apart if levels 3 and 9 encode these values to different
  // bytes. Check that this still holds before changing the data or the block shape.
  std::vector<std::int32_t> values(64 * 48);
  for (std::size_t i = 0; i < values.size(); ++i)
    values[i] = static_cast<std::int32_t>(i % 7 + i / 100);
  const Dtype dtype = Dtype::scalar(DtypeScalarKind::I32);
  codec::EncoderParams level9;
  level9.set_level(9);
  ReadContext ctx;
  for (bool recorded : {false, true}) {
    BlockTable table =
        test::manual_table(test::to_bytes(values), shape, block, dtype, level9.filters);
    // Copied out now because the table is moved into the node below.
    const std::vector<std::byte> level3(table.data().begin(), table.data().end());
    if (recorded) table.set_encoded_with(level9);
    ArrayParams source_params = with_block(block);
    // The node claims level 9 in both rounds, so the setting recorded with the table is the only
    // difference between them.
    source_params.set_level(9);
    const Array source(make_any<Compact>(std::move(table), DimDyn(shape), source_params));
    ArrayParams inherit;
    const Array result = source.compact_with(inherit, ctx);
    EXPECT_EQ(result.storage().codec_spec().codec, level9);
    EXPECT_EQ(test::read_all(result.storage(), ctx), test::to_bytes(values));
    const BlockTable& out = table_of(result.storage());
    // Holds in both rounds: the new table records the plan's settings whether its blocks were
    // copied or encoded again.
    EXPECT_EQ(out.encoded_with(), level9);
    const bool same = std::vector<std::byte>(out.data().begin(), out.data().end()) == level3;
    EXPECT_EQ(same, recorded);
  }
}

}  // namespace
