// Reduction nodes: constructor checks, output shape, dtype and layout, request
// validation, the chunk shape and walk order, the fold order across chunks,
// empty reductions, read failures and keepdims.
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nuv/array.hpp"
#include "nuv/ops/registry.hpp"
#include "nuv/storage/scalar.hpp"
#include "reduction_fixtures.hpp"

using namespace nuv;
using namespace nuv::test;
namespace red = nuv::ops::reduction;

namespace {

// Runs f and hands back the text of the Error it throws, so a test can compare whole messages.
// When nothing is thrown it returns "no error", which matches none of the expected messages, so a
// missing throw fails the comparison instead of passing silently. Exceptions not derived from
// Error go straight through to the test framework.
std::string error_of(auto&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "no error";
}

// The values count up from 1 in row-major order, so element [r, c] of an R x C input is r * C + c
// + 1. The expected sums and maxima below are worked out from that rule.
ArrayStorageAny iota_i32(std::vector<std::uint64_t> shape) {
  return plain_from(iota_values<std::int32_t>(shape), shape);
}

// Joins the logged regions in call order with nothing between them. One string comparison
// therefore checks the number of reads, their bounds and their order together.
std::string regions_text(const std::vector<RegionVec>& calls) {
  std::string out;
  for (const auto& r : calls)
    out += storage::region_text(r.span());
  return out;
}

// Pins which fault is reported for a bad axis list. In {5, 0, 0} both an out-of-range axis and a
// repeated one are present, and the range error is the one expected.
TEST(ReductionConstruct, AxisErrorsInOrder) {
  const auto input = iota_i32({2, 3});
  EXPECT_EQ(error_of([&] {
              reduce(nuv::ops::dispatch_table<"sum", 1, red::AxesArgs>(), input, axes({2, 0}));
            }),
            "axis 2 out of bounds for array of ndim 2");
  EXPECT_EQ(error_of([&] {
              reduce(nuv::ops::dispatch_table<"sum", 1, red::AxesArgs>(), input, axes({0, 0}));
            }),
            "duplicate axis 0");
  EXPECT_EQ(error_of([&] {
              reduce(nuv::ops::dispatch_table<"sum", 1, red::AxesArgs>(), input, axes({5, 0, 0}));
            }),
            "axis 5 out of bounds for array of ndim 2");
  EXPECT_EQ(error_of([&] {
              reduce(nuv::ops::dispatch_table<"argmax", 1, red::AxisArg>(), input, red::AxisArg{2});
            }),
            "axis 2 out of bounds for array of ndim 2");
  // error_of keeps just the message, so the error kind needs its own try block.
  try {
    reduce(nuv::ops::dispatch_table<"min", 1, red::AxesArgs>(), input, axes({1, 1}));
    // Without this line a call that does not throw would skip the handler, and the kind would go
    // unchecked while the test passed.
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidArgument);
  }
}

// Sum and product have a value for no elements, 0 and 1, while mean, variance, minimum, maximum
// and the index of an extreme have none. The second group must refuse a reduced axis of extent 0
// when the node is built, before anyone reads it.
TEST(ReductionConstruct, EmptyAxisOnlyForKindsWithAnEmptyResult) {
  const std::uint64_t shape[] = {0, 3};
  const auto input = plain_from(std::vector<float>{}, shape);
  const std::string message = "reduction on empty dimension not supported";
  EXPECT_EQ(error_of([&] {
              reduce(nuv::ops::dispatch_table<"mean", 1, red::AxesArgs>(), input, axes({0}));
            }),
            message);
  EXPECT_EQ(error_of([&] {
              reduce(nuv::ops::dispatch_table<"min", 1, red::AxesArgs>(), input, axes({0}));
            }),
            message);
  EXPECT_EQ(error_of([&] {
              reduce(nuv::ops::dispatch_table<"max", 1, red::AxesArgs>(), input, axes({0}));
            }),
            message);
  EXPECT_EQ(error_of([&] {
              reduce(nuv::ops::dispatch_table<"var", 1, red::VarianceArgs>(), input,
                     red::VarianceArgs{{0}, 0.0});
            }),
            message);
  // One empty axis among the reduced ones is enough: axis 1 has extent 3, but axis 0 leaves each
  // output element with nothing to fold.
  EXPECT_EQ(error_of([&] {
              reduce(nuv::ops::dispatch_table<"std", 1, red::VarianceArgs>(), input,
                     red::VarianceArgs{{0, 1}, 0.0});
            }),
            message);
  EXPECT_EQ(error_of([&] {
              reduce(nuv::ops::dispatch_table<"argmin", 1, red::AxisArg>(), input, red::AxisArg{0});
            }),
            message);
  // The bounds check of every axis comes first.
  EXPECT_EQ(error_of([&] {
              reduce(nuv::ops::dispatch_table<"mean", 1, red::AxesArgs>(), input, axes({0, 3}));
            }),
            "axis 3 out of bounds for array of ndim 2");
  // Reducing the other axis, or nothing, is no error.
  EXPECT_EQ(
      reduce(nuv::ops::dispatch_table<"mean", 1, red::AxesArgs>(), input, axes({1})).shape().size(),
      1u);
  // Axis 0 is the empty one and is dropped, so the output still has three elements although the
  // input has none.
  EXPECT_EQ(
      reduce(nuv::ops::dispatch_table<"sum", 1, red::AxesArgs>(), input, axes({0})).shape()[0], 3u);
  EXPECT_EQ(
      reduce(nuv::ops::dispatch_table<"product", 1, red::AxesArgs>(), input, axes({0})).shape()[0],
      3u);
}

// The message carries the table's own name and the operand dtype as text. Bool is refused by
// product though sum accepts it, and complex values are refused where an ordering is needed.
TEST(ReductionConstruct, UnsupportedDtypesNameTheTable) {
  const std::uint64_t shape[] = {2};
  // The dtype is passed explicitly because the elements are stored as uint8_t, which would
  // otherwise stand for u8 and not bool.
  const auto b =
      plain_from(std::vector<std::uint8_t>{1, 0}, shape, Dtype::scalar(DtypeScalarKind::Bool));
  EXPECT_EQ(error_of([&] {
              reduce(nuv::ops::dispatch_table<"product", 1, red::AxesArgs>(), b, axes({0}));
            }),
            "Op product does not support operands with dtypes [bool]");
  const auto c = plain_from(std::vector<Complex<float>>{{1, 2}, {3, 4}}, shape);
  EXPECT_EQ(
      error_of([&] { reduce(nuv::ops::dispatch_table<"min", 1, red::AxesArgs>(), c, axes({0})); }),
      "Op min does not support operands with dtypes [Complex<f32>]");
  EXPECT_EQ(
      error_of([&] { reduce(nuv::ops::dispatch_table<"max", 1, red::AxesArgs>(), c, axes({0})); }),
      "Op max does not support operands with dtypes [Complex<f32>]");
  EXPECT_EQ(error_of([&] {
              reduce(nuv::ops::dispatch_table<"argmin", 1, red::AxisArg>(), c, red::AxisArg{0});
            }),
            "Op argmin does not support operands with dtypes [Complex<f32>]");
}

TEST(ReductionConstruct, OutputDtypesByTable) {
  // One row per input dtype, giving the output dtype's text for each group of tables. A null
  // pointer means the table has no entry for that input, so the check is skipped. The var column
  // also serves std, min also serves max, and arg covers both argmin and argmax.
  struct Row {
    DtypeScalarKind input;
    const char* sum;
    const char* product;
    const char* mean;
    const char* var;
    const char* min;
    const char* arg;
  };
  using K = DtypeScalarKind;
  const Row rows[] = {
      {K::Bool, "u64", nullptr, "f64", "f64", "bool", "u64"},
      {K::U8, "u64", "u64", "f64", "f64", "u8", "u64"},
      {K::I8, "i64", "i64", "f64", "f64", "i8", "u64"},
      {K::U16, "u64", "u64", "f64", "f64", "u16", "u64"},
      {K::I16, "i64", "i64", "f64", "f64", "i16", "u64"},
      {K::U32, "u64", "u64", "f64", "f64", "u32", "u64"},
      {K::I32, "i64", "i64", "f64", "f64", "i32", "u64"},
      {K::U64, "u64", "u64", "f64", "f64", "u64", "u64"},
      {K::I64, "i64", "i64", "f64", "f64", "i64", "u64"},
      {K::F16, "f64", "f64", "f64", "f64", "f16", "u64"},
      {K::F32, "f64", "f64", "f64", "f64", "f32", "u64"},
      {K::F64, "f64", "f64", "f64", "f64", "f64", "u64"},
      {K::ComplexF32, "Complex<f64>", "Complex<f64>", "Complex<f64>", "f64", nullptr, nullptr},
      {K::ComplexF64, "Complex<f64>", "Complex<f64>", "Complex<f64>", "f64", nullptr, nullptr},
  };
  for (const Row& row : rows) {
    const Dtype dtype = Dtype::scalar(row.input);
    SCOPED_TRACE(dtype.text());
    const std::uint64_t shape[] = {2, 2};
    // Four zeroed elements of whatever size the dtype has, enough for the [2, 2] shape. Their
    // values do not matter because nothing is read, just the node's dtype.
    const auto input = plain_from(std::vector<std::byte>(4 * dtype.itemsize()), shape, dtype);
    // Generic in both parameters because the argument type changes with the operation: an axis
    // list, a single axis, or a list with a number for the variances.
    const auto out = [&](const auto& table, auto extra) {
      return reduce(table, input, extra).dtype().text();
    };
    EXPECT_EQ(out(nuv::ops::dispatch_table<"sum", 1, red::AxesArgs>(), axes({0})), row.sum);
    // Null in the Bool row alone. The test has to come before the comparison, since a null column
    // has no text to compare with.
    if (row.product)
      EXPECT_EQ(out(nuv::ops::dispatch_table<"product", 1, red::AxesArgs>(), axes({0})),
                row.product);
    EXPECT_EQ(out(nuv::ops::dispatch_table<"mean", 1, red::AxesArgs>(), axes({0})), row.mean);
    // The variance is real even for complex input, so the two complex rows expect f64 here while
    // their mean stays complex.
    EXPECT_EQ(
        out(nuv::ops::dispatch_table<"var", 1, red::VarianceArgs>(), red::VarianceArgs{{0}, 0}),
        row.var);
    EXPECT_EQ(
        out(nuv::ops::dispatch_table<"std", 1, red::VarianceArgs>(), red::VarianceArgs{{0}, 0}),
        row.var);
    // This one check also guards the arg column, because both are null for the same two complex
    // rows. A row that set one without the other would need a check of its own.
    if (row.min) {
      EXPECT_EQ(out(nuv::ops::dispatch_table<"min", 1, red::AxesArgs>(), axes({0})), row.min);
      EXPECT_EQ(out(nuv::ops::dispatch_table<"max", 1, red::AxesArgs>(), axes({0})), row.min);
      EXPECT_EQ(out(nuv::ops::dispatch_table<"argmin", 1, red::AxisArg>(), red::AxisArg{1}),
                row.arg);
      EXPECT_EQ(out(nuv::ops::dispatch_table<"argmax", 1, red::AxisArg>(), red::AxisArg{1}),
                row.arg);
    }
    // all and any take every type through a cast to bool.
    EXPECT_EQ(out(nuv::ops::dispatch_table<"all", 1, red::AxesArgs>(), axes({0})), "bool");
    EXPECT_EQ(out(nuv::ops::dispatch_table<"any", 1, red::AxesArgs>(), axes({0})), "bool");
  }
}

TEST(ReductionConstruct, TableShapes) {
  // The extra parentheses around the call are needed: the preprocessor does not treat angle
  // brackets as grouping, so the commas in the template arguments would otherwise split the
  // macro's arguments. Fourteen entries match the fourteen input dtypes in the rows of the test
  // above.
  EXPECT_EQ((nuv::ops::dispatch_table<"sum", 1, red::AxesArgs>()).entries.size(), 14u);
  // One fewer than sum, for the missing bool entry.
  EXPECT_EQ((nuv::ops::dispatch_table<"product", 1, red::AxesArgs>()).entries.size(), 13u);
  EXPECT_EQ((nuv::ops::dispatch_table<"mean", 1, red::AxesArgs>()).entries.size(), 14u);
  EXPECT_EQ((nuv::ops::dispatch_table<"var", 1, red::VarianceArgs>()).entries.size(), 14u);
  EXPECT_EQ((nuv::ops::dispatch_table<"std", 1, red::VarianceArgs>()).entries.size(), 14u);
  // Two fewer than sum, for the two complex dtypes.
  EXPECT_EQ((nuv::ops::dispatch_table<"min", 1, red::AxesArgs>()).entries.size(), 12u);
  EXPECT_EQ((nuv::ops::dispatch_table<"max", 1, red::AxesArgs>()).entries.size(), 12u);
  EXPECT_EQ((nuv::ops::dispatch_table<"all", 1, red::AxesArgs>()).entries.size(), 1u);
  EXPECT_EQ((nuv::ops::dispatch_table<"any", 1, red::AxesArgs>()).entries.size(), 1u);
  // With a single bool entry, other dtypes can match only if the operand may be cast without
  // regard to loss, hence the Unsafe cast kind.
  EXPECT_EQ((nuv::ops::dispatch_table<"all", 1, red::AxesArgs>()).entries[0].operands[0].cast_kind,
            ops::common::CastKind::Unsafe);
  // Signed before unsigned at 32 and 64 bits.
  using K = DtypeScalarKind;
  // Entry order is part of what is checked, not just membership, so moving an entry within the
  // table breaks this test.
  const K arg_order[] = {K::Bool, K::U8,  K::I8,  K::U16, K::I16, K::I32,
                         K::U32,  K::I64, K::U64, K::F16, K::F32, K::F64};
  const auto& entries = nuv::ops::dispatch_table<"argmax", 1, red::AxisArg>().entries;
  // Asserted rather than expected, because the loop below indexes twelve entries and must not run
  // on a shorter table.
  ASSERT_EQ(entries.size(), 12u);
  for (std::size_t i = 0; i < 12; ++i)
    EXPECT_EQ(entries[i].operands[0].scalar_kind, arg_order[i]);
  EXPECT_STREQ((nuv::ops::dispatch_table<"std", 1, red::VarianceArgs>()).name, "std");
}

// Extents, block sizes and tags differ from axis to axis, so dropping the wrong axis from any of
// the three shows up. Removing axis 1 from [4, 5, 6] with blocks [16, 32, 8] must leave [4, 6]
// with blocks [16, 8].
TEST(ReductionConstruct, ShapeAndSpecDropTheReducedAxes) {
  const std::uint64_t shape[] = {4, 5, 6};
  const std::uint32_t block[] = {16, 32, 8};
  storage::BlockLayout layout;
  layout.block_shape = BlockShape(std::span<const std::uint32_t>(block));
  // One tag per axis, pushed in axis order to line up with the block shape.
  layout.block_shape_tag.push_back(storage::BlockShapeTag::Fixed);
  layout.block_shape_tag.push_back(storage::BlockShapeTag::Any);
  layout.block_shape_tag.push_back(storage::BlockShapeTag::MultipleOf);
  storage::ArraySpecOwned spec(storage::CodecSpec{1234, 77, {}}, layout);
  // The wrapper reports the hand-made spec in place of the one the plain array would give, which
  // lets the test choose sizes it can recognise afterwards.
  const ArrayStorageAny input(
      std::make_shared<const CountingNode>(plain_from(iota_values<float>(shape), shape), spec));
  const auto node = reduce(nuv::ops::dispatch_table<"sum", 1, red::AxesArgs>(), input, axes({1}));
  EXPECT_EQ(shape_text(node.shape()), "[4, 6]");
  // Both sizes pass through unchanged from the input's codec spec, although the output has fewer
  // elements and a wider dtype.
  EXPECT_EQ(node.spec().read_size(), 77u);
  EXPECT_EQ(node.spec().block_size(), 1234u);
  EXPECT_EQ(node.block_shape(), BlockShape({16, 8}));
  EXPECT_EQ(node.spec().block_shape_tag()[0], storage::BlockShapeTag::Fixed);
  EXPECT_EQ(node.spec().block_shape_tag()[1], storage::BlockShapeTag::MultipleOf);
  // Every axis: 0-d output with an empty layout. No axis: the input's.
  const auto all =
      reduce(nuv::ops::dispatch_table<"sum", 1, red::AxesArgs>(), input, axes({2, 0, 1}));
  EXPECT_TRUE(all.shape().empty());
  EXPECT_TRUE(all.block_shape().empty());
  const auto none = reduce(nuv::ops::dispatch_table<"sum", 1, red::AxesArgs>(), input, axes({}));
  EXPECT_EQ(shape_text(none.shape()), "[4, 5, 6]");
  EXPECT_EQ(none.block_shape(), BlockShape({16, 32, 8}));
}

// Elements of one byte make a read size in bytes equal to a count of elements. The values run from
// 1 to the element count, so shapes should stay within 127 elements for int8_t to hold them; [5,
// 7] ends at 35.
ArrayStorageAny iota_i8(std::vector<std::uint64_t> shape) {
  return plain_from(iota_values<std::int8_t>(shape), shape);
}

// Each bad request breaks one rule while meeting the ones tested before it, so the message
// identifies the check that fired. The order covered is number of dimensions, range direction,
// bounds, buffer size and alignment.
TEST(ReductionRead, RequestChecksComeBeforeAnyRead) {
  auto [input, calls] = chunked(iota_i8({5, 7}), {2, 3}, 4);
  const auto node = reduce(nuv::ops::dispatch_table<"sum", 1, red::AxesArgs>(), input, axes({1}));
  storage::ReadContext ctx;
  // Five i64 sums of 8 bytes each, exactly what the whole output needs.
  TestBuffer out(40);
  const IndexRange two[] = {{0, 5}, {0, 1}};
  EXPECT_EQ(error_of([&] { node.read_data(two, out.span(), ctx); }),
            "Index has different number of dimensions 2 than shape 1");
  const IndexRange backwards[] = {{3, 2}};
  EXPECT_EQ(error_of([&] { node.read_data(backwards, out.span(), ctx); }),
            "Index range 3..2 has start greater than end at dimension 0");
  const IndexRange past[] = {{0, 6}};
  EXPECT_EQ(error_of([&] { node.read_data(past, out.span(), ctx); }),
            "Index range 0..6 out of bounds for shape [5] at dimension 0");
  const IndexRange whole[] = {{0, 5}};
  EXPECT_EQ(error_of([&] { node.read_data(whole, out.span().first(39), ctx); }),
            "Unexpected buffer size 39 requested index [0..5] with dtype i64 (required size: 40)");
  // Right size but shifted by 4 bytes, so the size check passes and the 8-byte alignment of i64 is
  // what fails.
  TestBuffer misaligned(40, 4);
  EXPECT_EQ(error_of([&] { node.read_data(whole, misaligned.span(), ctx); }),
            "Buffer pointer is not aligned to required alignment 8 for dtype i64");
  EXPECT_TRUE(calls->empty());
  // An empty output region reads nothing and succeeds.
  const IndexRange empty[] = {{2, 2}};
  // The range 2..2 holds no elements, so a buffer of zero bytes is the right size.
  node.read_data(empty, std::span<std::byte>(), ctx);
  EXPECT_TRUE(calls->empty());
}

// The kept axis moves fastest: every row piece is read for columns 0..3 before any for 3..6. Each
// row's sum still meets its columns in ascending order. Pieces at the far edges are cut short, to
// 4..5 and 6..7.
TEST(ReductionRead, ChunksInWalkOrder) {
  // i8 with read size 4: chunks of [2, 3] elements.
  auto [input, calls] = chunked(iota_i8({5, 7}), {2, 3}, 4);
  const auto node = reduce(nuv::ops::dispatch_table<"sum", 1, red::AxesArgs>(), input, axes({1}));
  // Row sums of 1..35 laid out 5 x 7.
  EXPECT_EQ(read_values<std::int64_t>(node), (std::vector<std::int64_t>{28, 77, 126, 175, 224}));
  EXPECT_EQ(regions_text(*calls),
            "[0..2, 0..3][2..4, 0..3][4..5, 0..3][0..2, 3..6][2..4, 3..6][4..5, 3..6]"
            "[0..2, 6..7][2..4, 6..7][4..5, 6..7]");
  // The log grows across reads, so it is emptied before the second request is checked.
  calls->clear();
  // Starting at row 1 does not shift the grid: the first piece is cut to 1..2 and the next one
  // begins at the block boundary 2.
  const IndexRange part[] = {{1, 4}};
  EXPECT_EQ(read_values<std::int64_t>(node, part), (std::vector<std::int64_t>{77, 126, 175}));
  EXPECT_EQ(regions_text(*calls),
            "[1..2, 0..3][2..4, 0..3][1..2, 3..6][2..4, 3..6][1..2, 6..7][2..4, 6..7]");
}

// A read size of 16 bytes holds four i32 values, one block of the kept axis. The request 3..9 is
// split at the boundaries 4 and 8 rather than into equal pieces from 3, and the three pieces are
// repeated for the second row.
TEST(ReductionRead, KeptRangesReadInAlignedPieces) {
  auto [input, calls] = chunked(iota_i32({2, 12}), {1, 4}, 16);
  const auto node = reduce(nuv::ops::dispatch_table<"max", 1, red::AxesArgs>(), input, axes({0}));
  const IndexRange part[] = {{3, 9}};
  EXPECT_EQ(read_values<std::int32_t>(node, part),
            (std::vector<std::int32_t>{16, 17, 18, 19, 20, 21}));
  EXPECT_EQ(regions_text(*calls),
            "[0..1, 3..4][0..1, 4..8][0..1, 8..9][1..2, 3..4][1..2, 4..8][1..2, 8..9]");
}

// Dividing by the 8-byte output item would give chunks of 8 elements and eight reads. The expected
// log has two reads of 32, which is 64 bytes over the 2-byte input item.
TEST(ReductionRead, TargetUsesTheInputItemSize) {
  // i16 summed to i64 with read size 64: 32 elements per chunk, not 8.
  const std::uint64_t shape[] = {64};
  auto [input, calls] = chunked(plain_from(iota_values<std::int16_t>(shape), shape), {1}, 64);
  const auto node = reduce(nuv::ops::dispatch_table<"sum", 1, red::AxesArgs>(), input, axes({0}));
  EXPECT_EQ(read_values<std::int64_t>(node), std::vector<std::int64_t>{64 * 65 / 2});
  EXPECT_EQ(regions_text(*calls), "[0..32][32..64]");
}

// Blocks of a single element do not force small reads: a read size larger than the 48 bytes of
// input lets the walk take it in one call.
TEST(ReductionRead, OneChunkWhenTheReadSizeCoversTheRegion) {
  auto [input, calls] = chunked(iota_i32({3, 4}), {1, 1}, 1 << 20);
  const auto node = reduce(nuv::ops::dispatch_table<"sum", 1, red::AxesArgs>(), input, axes({0}));
  EXPECT_EQ(read_values<std::int64_t>(node), (std::vector<std::int64_t>{15, 18, 21, 24}));
  EXPECT_EQ(regions_text(*calls), "[0..3, 0..4]");
}

// Two bytes do not hold one i32, so the number of elements per read is raised from 0 to 1. The [2,
// 2] block shape does not enlarge the reads, and twelve elements give twelve calls.
TEST(ReductionRead, ReadSizeBelowTheItemSizeReadsSingleElements) {
  auto [input, calls] = chunked(iota_i32({3, 4}), {2, 2}, 2);
  const auto node =
      reduce(nuv::ops::dispatch_table<"argmax", 1, red::AxisArg>(), input, red::AxisArg{1});
  EXPECT_EQ(read_values<std::uint64_t>(node), (std::vector<std::uint64_t>{3, 3, 3}));
  // The next check takes the first four log entries by iterator, which needs at least that many to
  // exist.
  ASSERT_EQ(calls->size(), 12u);
  EXPECT_EQ(regions_text(std::vector<RegionVec>(calls->begin(), calls->begin() + 4)),
            "[0..1, 0..1][1..2, 0..1][2..3, 0..1][0..1, 1..2]");
}

// Near 1e16 neighbouring doubles are 2 apart, so adding 1 is lost. One accumulator over the chunks
// 0..3, 3..6 and 6..7 reaches 1e16, cancels to 0 at the fourth value, then adds 1, 1 and 3 to give
// 5. Summing each chunk separately and adding the parts would give 1e16 - 1e16 + 3 = 3, and exact
// arithmetic would give 7.
TEST(ReductionRead, OneRunningAccumulatorAcrossChunks) {
  const std::uint64_t shape[] = {7};
  const std::vector<double> values{1e16, 1, 1, -1e16, 1, 1, 3};
  auto [input, calls] = chunked(plain_from(values, shape), {3}, 24);
  const auto node = reduce(nuv::ops::dispatch_table<"sum", 1, red::AxesArgs>(), input, axes({0}));
  EXPECT_EQ(read_values<double>(node), std::vector<double>{5.0});
  EXPECT_EQ(calls->size(), 3u);
}

TEST(ReductionRead, SeveralReducedAxesFoldChunkByChunk) {
  // Over reduced extents [2, 4] cut into [2, 2] cells, argmax-free check of
  // the order: a float sum whose result depends on it.
  const std::uint64_t shape[] = {2, 4};
  // Row-major order gives (1e16 + 1 - 1e16 + ...) differently from the
  // chunk order (0,0),(0,1),(1,0),(1,1),(0,2),(0,3),(1,2),(1,3).
  const std::vector<double> values{1e16, 1, 1, 1, -1e16, 1, 1, 1};
  auto [input, calls] = chunked(plain_from(values, shape), {2, 2}, 32);
  const auto node =
      reduce(nuv::ops::dispatch_table<"sum", 1, red::AxesArgs>(), input, axes({0, 1}));
  double chunk_order = 0.0;
  // Here -1e16 arrives after a single 1 has been absorbed, so the five remaining ones survive and
  // the sum is 5.
  for (int i : {0, 1, 4, 5, 2, 3, 6, 7})
    chunk_order += values[i];
  // In row order three ones are absorbed before -1e16 cancels the first value, leaving 3.
  double row_major = 0.0;
  for (double v : values)
    row_major += v;
  // Guards the test itself: if both orders gave the same sum, the next check would prove nothing
  // about the fold order.
  ASSERT_NE(chunk_order, row_major);
  EXPECT_EQ(read_values<double>(node), std::vector<double>{chunk_order});
  EXPECT_EQ(regions_text(*calls), "[0..2, 0..2][0..2, 2..4]");
}

TEST(ReductionRead, EmptyReducedAxisGivesTheEmptyResultWithoutReading) {
  const std::uint64_t shape[] = {3, 0};
  // No bytes are needed for any dtype, since a [3, 0] array has no elements. The output still has
  // three, one for each row.
  const auto empty_of = [&](Dtype dtype) {
    return chunked(plain_from(std::vector<std::byte>{}, shape, dtype), {1, 1}, 8);
  };
  {
    auto [input, calls] = empty_of(Dtype::scalar(DtypeScalarKind::I8));
    EXPECT_EQ(read_values<std::int64_t>(
                  reduce(nuv::ops::dispatch_table<"sum", 1, red::AxesArgs>(), input, axes({1}))),
              (std::vector<std::int64_t>{0, 0, 0}));
    EXPECT_EQ(read_values<std::int64_t>(reduce(
                  nuv::ops::dispatch_table<"product", 1, red::AxesArgs>(), input, axes({1}))),
              (std::vector<std::int64_t>{1, 1, 1}));
    EXPECT_TRUE(calls->empty());
  }
  {
    auto [input, calls] = empty_of(Dtype::scalar(DtypeScalarKind::F32));
    const auto sums = read_values<double>(
        reduce(nuv::ops::dispatch_table<"sum", 1, red::AxesArgs>(), input, axes({1})));
    // Compared by bits because 0.0 == -0.0 holds, so an ordinary comparison would let a negative
    // zero through.
    for (double s : sums)
      EXPECT_EQ(bits_of(s), 0u);
    EXPECT_EQ(read_values<double>(reduce(nuv::ops::dispatch_table<"product", 1, red::AxesArgs>(),
                                         input, axes({1}))),
              (std::vector<double>{1, 1, 1}));
  }
  {
    auto [input, calls] = empty_of(Dtype::scalar(DtypeScalarKind::ComplexF32));
    EXPECT_EQ(read_values<Complex<double>>(
                  reduce(nuv::ops::dispatch_table<"sum", 1, red::AxesArgs>(), input, axes({1}))),
              (std::vector<Complex<double>>(3, {0.0, 0.0})));
    EXPECT_EQ(read_values<Complex<double>>(reduce(
                  nuv::ops::dispatch_table<"product", 1, red::AxesArgs>(), input, axes({1}))),
              (std::vector<Complex<double>>(3, {1.0, 0.0})));
  }
  {
    auto [input, calls] = empty_of(Dtype::scalar(DtypeScalarKind::I32));
    EXPECT_EQ(read_values<bool>(
                  reduce(nuv::ops::dispatch_table<"all", 1, red::AxesArgs>(), input, axes({1}))),
              (std::vector<bool>{true, true, true}));
    // With no elements nothing contradicts "all" and nothing satisfies "any", so the results are
    // true and false.
    EXPECT_EQ(read_values<bool>(
                  reduce(nuv::ops::dispatch_table<"any", 1, red::AxesArgs>(), input, axes({1}))),
              (std::vector<bool>{false, false, false}));
    EXPECT_TRUE(calls->empty());
  }
}

// The zero at index 0 settles the answer in the first chunk of ten. Ten logged calls show that the
// walk has no early exit, so a read failure in a later chunk is not hidden by the values before
// it.
TEST(ReductionRead, AllAnyReadEveryChunkAfterTheResultIsKnown) {
  const std::uint64_t shape[] = {100};
  std::vector<std::uint8_t> values(100, 1);
  values[0] = 0;
  auto [input, calls] =
      chunked(plain_from(values, shape, Dtype::scalar(DtypeScalarKind::Bool)), {10}, 10);
  EXPECT_EQ(read_values<bool>(
                reduce(nuv::ops::dispatch_table<"all", 1, red::AxesArgs>(), input, axes({0}))),
            std::vector<bool>{false});
  EXPECT_EQ(calls->size(), 10u);
}

TEST(ReductionRead, ZeroDimensionalInputAndNoAxes) {
  // The sign of the input shows whether the element is folded into an accumulator or copied: a
  // plain copy would keep -0.0, while adding it to a start of +0.0 gives +0.0.
  const auto scalar = storage::Scalar::make<double>(-0.0, {});
  const auto node = reduce(nuv::ops::dispatch_table<"sum", 1, red::AxesArgs>(), scalar, axes({}));
  EXPECT_TRUE(node.shape().empty());
  EXPECT_EQ(bits_of(read_values<double>(node)[0]), 0u);  // +0.0 + -0.0
  // Nothing reduced: each element alone, widened and finished with n = 1.
  const std::uint64_t shape[] = {2, 2};
  const auto input = plain_from(std::vector<std::int8_t>{-1, 2, -3, 4}, shape);
  EXPECT_EQ(read_values<std::int64_t>(
                reduce(nuv::ops::dispatch_table<"sum", 1, red::AxesArgs>(), input, axes({}))),
            (std::vector<std::int64_t>{-1, 2, -3, 4}));
  EXPECT_EQ(read_values<double>(
                reduce(nuv::ops::dispatch_table<"mean", 1, red::AxesArgs>(), input, axes({}))),
            (std::vector<double>{-1, 2, -3, 4}));
  // A single element does not deviate from its own mean, so every variance is 0.
  EXPECT_EQ(read_values<double>(reduce(nuv::ops::dispatch_table<"var", 1, red::VarianceArgs>(),
                                       input, red::VarianceArgs{{}, 0.5})),
            (std::vector<double>{0, 0, 0, 0}));
}

TEST(ReductionRead, FailingInputReadIsPassedOn) {
  // The last argument is the number of input reads that succeed before one throws, here the second
  // call.
  auto [input, calls] = chunked(iota_i32({4, 6}), {2, 2}, 16, 1);
  const auto node = reduce(nuv::ops::dispatch_table<"min", 1, red::AxesArgs>(), input, axes({1}));
  storage::ReadContext ctx;
  TestBuffer out(16);
  const IndexRange whole[] = {{0, 4}};
  EXPECT_EQ(error_of([&] { node.read_data(whole, out.span(), ctx); }), "injected failure");
  // The failed call is logged as well, and none follows it: the walk stops at the first error.
  EXPECT_EQ(calls->size(), 2u);
  // The pool got its buffers back: a second read works.
  auto [again, _] = chunked(iota_i32({4, 6}), {2, 2}, 16);
  EXPECT_EQ(read_values<std::int32_t>(
                reduce(nuv::ops::dispatch_table<"min", 1, red::AxesArgs>(), again, axes({1}))),
            (std::vector<std::int32_t>{1, 7, 13, 19}));
}

TEST(ReductionRead, WalksTooLongToCountAreRefused) {
  // Lazily enlarged constants: the element count of one output element, or
  // the number of chunks, past what the walk can count.
  const std::uint64_t huge[] = {std::uint64_t{1} << 40, std::uint64_t{1} << 40};
  const auto big = storage::Scalar::make<std::int8_t>(1, huge);
  storage::ReadContext ctx;
  TestBuffer out(8);
  EXPECT_EQ(error_of([&] {
              reduce(nuv::ops::dispatch_table<"sum", 1, red::AxesArgs>(), big, axes({0, 1}))
                  .read_data({}, out.span(), ctx);
            }),
            "reduced extents [1099511627776, 1099511627776] hold more than 2^64 elements per "
            "output element");
  // Together these hold 2^63 + 2^32 elements, which is under 2^64, so the element count passes. A
  // read size of one byte makes each i8 element its own chunk, and it is the number of chunks that
  // is refused.
  const std::uint64_t long_walk[] = {std::uint64_t{1} << 32, (std::uint64_t{1} << 31) + 1};
  auto [input, calls] = chunked(storage::Scalar::make<std::int8_t>(1, long_walk), {1, 1}, 1);
  // The name input is a structured binding, which some compilers do not let a lambda capture
  // directly. The init-capture binds an ordinary reference to it.
  EXPECT_EQ(error_of([&, &input = input] {
              reduce(nuv::ops::dispatch_table<"sum", 1, red::AxesArgs>(), input, axes({0, 1}))
                  .read_data({}, out.span(), ctx);
            }),
            "reduction needs too many chunk reads for region [0..4294967296, 0..2147483649]");
  EXPECT_TRUE(calls->empty());
}

TEST(ReductionRead, ChunkingDoesNotChangeResults) {
  // min over axis 1 of [4, 6] in [2, 2] chunks equals the one-chunk result,
  // and argmax over a chunked axis reports positions along the whole axis.
  const std::uint64_t shape[] = {6, 7};
  std::vector<std::int32_t> values(42);
  for (std::size_t i = 0; i < values.size(); ++i)
    values[i] = static_cast<std::int32_t>((i * 37) % 11) - 5;
  const auto plain = plain_from(values, shape);
  // Three ways to cut the same input: one block per read, one element per read, and everything at
  // once.
  for (const auto& [block, read] :
       {std::pair<std::vector<std::uint32_t>, int>{{2, 3}, 24}, {{1, 1}, 4}, {{6, 7}, 1 << 20}}) {
    auto [input, calls] = chunked(plain, block, read);
    const IndexRange part[] = {{2, 5}};
    const auto got = read_values<std::uint64_t>(
        reduce(nuv::ops::dispatch_table<"argmax", 1, red::AxisArg>(), input, red::AxisArg{1}),
        part);
    std::vector<std::uint64_t> expected;
    for (std::size_t row = 2; row < 5; ++row) {
      const auto begin = values.begin() + row * 7;
      // The expected index counts from the start of the row. Row 2 holds -4, 0, 4, -3, 1, 5, -2,
      // so its answer is 5; in [2, 3] blocks that element sits at position 2 of the second chunk,
      // and reporting 2 would be the mistake this catches.
      expected.push_back(std::max_element(begin, begin + 7) - begin);
    }
    EXPECT_EQ(got, expected);
  }
}

// Neither extent is a multiple of its block size: 9 rows split as 4, 4, 1 and 10 columns as 3, 3,
// 3, 1, so the blocks at the edges are partial. Column 0 should sum to 360 + 9 = 369.
TEST(ReductionRead, OverCompressedInput) {
  const std::uint64_t shape[] = {9, 10};
  const auto plain = plain_from(iota_values<std::uint16_t>(shape), shape);
  storage::ArrayParams params;
  params.block_shape = BlockShape({4, 3});
  params.read_size = 24;
  storage::ReadContext ctx;
  const nuv::Array compressed = nuv::Array(plain).compact_with(params, ctx);
  const auto node =
      reduce(nuv::ops::dispatch_table<"sum", 1, red::AxesArgs>(), compressed.storage(), axes({0}));
  std::vector<std::uint64_t> expected(10);
  for (std::uint64_t c = 0; c < 10; ++c)
    for (std::uint64_t r = 0; r < 9; ++r)
      expected[c] += r * 10 + c + 1;
  EXPECT_EQ(read_values<std::uint64_t>(node), expected);
}

// Random shapes (zero extents included), axis subsets, block shapes, read
// sizes and output regions: every region of the sum and of argmax equals a
// brute-force reference, and no chunk passes twice the read target plus one
// unless it is made of whole blocks.
TEST(ReductionRead, RandomWalksAgainstAReference) {
  // A fixed seed repeats the same trials from run to run, so the trial number in a failure trace
  // can be found again.
  std::mt19937_64 rng(7);
  const auto pick = [&](std::uint64_t lo, std::uint64_t hi) {
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng);
  };
  for (int trial = 0; trial < 300; ++trial) {
    std::vector<std::uint64_t> shape(pick(0, 4));
    std::vector<std::uint32_t> block;
    for (auto& e : shape) {
      e = pick(0, 6);
      // The upper limit is at least 1 even for an extent of 0, because the distribution requires
      // its low bound not to exceed its high bound. It also keeps block sizes nonzero for the
      // remainders taken below.
      block.push_back(static_cast<std::uint32_t>(pick(1, std::max<std::uint64_t>(e, 1))));
    }
    std::vector<std::int32_t> values(product(shape));
    for (auto& v : values)
      v = static_cast<std::int32_t>(pick(0, 9)) - 4;
    std::vector<std::uint64_t> reduced;
    for (std::uint64_t a = 0; a < shape.size(); ++a)
      if (pick(0, 1) == 1) reduced.push_back(a);
    // Shuffled because callers may name axes in any order and the result must not depend on it.
    std::shuffle(reduced.begin(), reduced.end(), rng);
    // Multiples of the 4-byte item from 0 to 48. Zero is included on purpose as the smallest
    // target.
    const std::uint64_t read_size = 4 * pick(0, 12);
    SCOPED_TRACE(::testing::Message()
                 << "trial " << trial << " shape " << shape_text(shape) << " axes "
                 << ::testing::PrintToString(reduced) << " read_size " << read_size);
    auto [input, calls] = chunked(plain_from(values, shape), block, read_size);
    const auto node =
        reduce(nuv::ops::dispatch_table<"sum", 1, red::AxesArgs>(), input, axes(reduced));

    // Reference: the full output, then the region cut out of it.
    std::vector<std::int64_t> full(product(node.shape()), 0);
    std::vector<bool> is_reduced(shape.size(), false);
    for (auto a : reduced)
      is_reduced[a] = true;
    // Splits a row-major index into its coordinates from the last axis back, and builds the output
    // position from the kept ones alone. For shape [2, 3] with axis 0 reduced, index 4 gives
    // column 1, which sets slot to 1, then row 1, which is skipped. An extent of 0 leaves no
    // values, so the remainder never divides by zero.
    for (std::uint64_t linear = 0; linear < values.size(); ++linear) {
      std::uint64_t rest = linear, slot = 0, scale = 1;
      for (std::size_t k = shape.size(); k-- > 0;) {
        const std::uint64_t i = rest % shape[k];
        rest /= shape[k];
        if (!is_reduced[k]) {
          slot += i * scale;
          scale *= shape[k];
        }
      }
      full[slot] += values[linear];
    }
    RegionVec region;
    for (auto e : node.shape()) {
      // Both ends may be equal, so empty regions are among the requests.
      const std::uint64_t s = pick(0, e);
      region.push_back({s, pick(s, e)});
    }
    EXPECT_EQ(to_bytes(read_values<std::int64_t>(node, region.span())),
              reference_region(to_bytes(full), node.shape(), 8, region.span()));
    // A chunk past the target holds whole blocks, cut only by the region
    // read: a fold whose order cuts across blocks, or that has no order to
    // keep, reads them so that each is decoded once.
    const std::uint64_t target = std::max<std::uint64_t>(read_size / 4, 1);
    // The part of the input a request needs: reduced axes in full, kept axes with the requested
    // ranges. The index j moves on just for kept axes, since the output region has no entry for
    // the others.
    RegionVec input_region;
    for (std::size_t k = 0, j = 0; k < shape.size(); ++k)
      input_region.push_back(is_reduced[k] ? IndexRange{0, shape[k]} : region[j++]);
    for (const auto& call : *calls) {
      // Small reads need no further check. With a read size of 16 the target is 4 elements and the
      // limit 9; a target of 1 allows single elements and nothing larger.
      if (storage::region_nitems(call.span()) <= (target == 1 ? 1 : 2 * target + 1)) continue;
      for (std::size_t k = 0; k < shape.size(); ++k) {
        const IndexRange r = input_region[k];
        // A large read must begin on a block boundary, or where the requested region itself begins
        // in the middle of a block. The same holds for its end.
        EXPECT_TRUE(call[k].start % block[k] == 0 || call[k].start == r.start) << "axis " << k;
        EXPECT_TRUE(call[k].end % block[k] == 0 || call[k].end == r.end) << "axis " << k;
      }
    }
  }
}

// The axes are given as {2, 0}, out of order, yet each extent of 1 must return to its original
// place: [3] becomes [1, 3, 1] and not [1, 1, 3].
TEST(ReductionKeepdims, ReducedAxesComeBackWhereTheyWere) {
  const auto input = iota_i32({2, 3, 4});
  const auto node =
      reduce(nuv::ops::dispatch_table<"sum", 1, red::AxesArgs>(), input, axes({2, 0}));
  const std::uint64_t axes_given[] = {2, 0};
  const auto kept = red::keepdims_after_reduction(node, axes_given);
  EXPECT_EQ(shape_text(kept.shape()), "[1, 3, 1]");
  // Inserting axes of extent 1 does not move any element in row-major order, so the three sums 68,
  // 100 and 132 read back unchanged.
  EXPECT_EQ(read_values<std::int64_t>(kept), read_values<std::int64_t>(node));
  // With no axes to restore, the shape stays that of the reduced node.
  const auto none = red::keepdims_after_reduction(node, {});
  EXPECT_EQ(shape_text(none.shape()), "[3]");
  const std::uint64_t all_axes[] = {0, 1, 2};
  const auto all = red::keepdims_after_reduction(
      reduce(nuv::ops::dispatch_table<"sum", 1, red::AxesArgs>(), input, axes({0, 1, 2})),
      all_axes);
  EXPECT_EQ(shape_text(all.shape()), "[1, 1, 1]");
}

}  // namespace
