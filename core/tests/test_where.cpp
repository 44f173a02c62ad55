// where: selection by non-zero condition bytes over every copy width, struct
// elements copied whole, the construction errors in their order, the read
// checks and the layout taken from x.
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error_fixtures.hpp"
#include "nuv/ops/where_op.hpp"
#include "nuv/storage/scalar.hpp"
#include "storage_fixtures.hpp"

using namespace nuv;
using namespace nuv::test;
namespace where = nuv::ops::where_op;

namespace {

// Builds small arrays in memory, joins them with make_where and reads the resulting node through a
// ReadContext, whole or by region. Results are compared with values worked out by hand or with a
// reference put together item by item. Error cases go through expect_error with both the error
// kind and the message text, so rewording a message breaks them. Two tests wrap inputs in
// CountingNode: one gives the inputs different block layouts, the other watches which input a
// failing read reached.
const Dtype kBool = Dtype::scalar(DtypeScalarKind::Bool);

ArrayStorageAny condition_of(const std::vector<std::uint8_t>& bytes,
                             std::span<const std::uint64_t> shape) {
  // kBool has to be passed: without a dtype plain_from goes by the vector's element type, and
  // uint8_t does not make a bool condition.
  return plain_from(bytes, shape, kBool);
}

TEST(Where, SelectsXWhereTheConditionHolds) {
  const std::uint64_t shape[] = {4};
  const ArrayStorageAny node = where::make_where(
      condition_of({1, 0, 1, 0}, shape), plain_from(std::vector<std::int32_t>{1, 2, 3, 4}, shape),
      plain_from(std::vector<std::int32_t>{10, 20, 30, 40}, shape));
  // The result has the dtype shared by x and y, not the bool of the condition.
  EXPECT_EQ(node.dtype().text(), "i32");
  storage::ReadContext ctx;
  const auto bytes = read_all(node, ctx);
  std::vector<std::int32_t> out(4);
  std::memcpy(out.data(), bytes.data(), 16);
  // Condition 1, 0, 1, 0 takes items 0 and 2 from x (1 and 3) and items 1 and 3 from y (20 and
  // 40).
  EXPECT_EQ(out, (std::vector<std::int32_t>{1, 20, 3, 40}));
}

TEST(Where, EveryNonZeroConditionByteIsTrue) {
  // Bytes other than 0 and 1 only come from foreign memory; as in NumPy, all
  // of them select x.
  const std::uint64_t shape[] = {6};
  // 2, 0x80 and 0xFE have bit 0 clear, so a select that tested the lowest bit alone would take y
  // there and give 9 instead of 1, 3 and 4.
  auto cond = plain_from(std::vector<std::uint8_t>{2, 0, 0x80, 0xFE, 0, 0xFF}, shape, kBool);
  const ArrayStorageAny node = where::make_where(
      std::move(cond), plain_from(std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}, shape),
      plain_from(std::vector<std::uint8_t>{9, 9, 9, 9, 9, 9}, shape));
  storage::ReadContext ctx;
  const auto bytes = read_all(node, ctx);
  EXPECT_EQ(std::vector<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                      reinterpret_cast<const std::uint8_t*>(bytes.data()) + 6),
            (std::vector<std::uint8_t>{1, 9, 3, 4, 9, 6}));
}

// Every copy width of the select step, the byte-wise path included, against
// a reference built item by item.
TEST(Where, EveryItemWidthAndAlignment) {
  struct Layout {
    std::uint16_t itemsize;
    std::uint16_t alignment;
  };
  // Each item size is a multiple of its alignment, so neighbouring items stay aligned. Pairs such
  // as {4, 1} hold the width and lower the alignment; 3, 6, 12 and 24 are widths that are not
  // powers of two.
  const Layout layouts[] = {{1, 1}, {2, 2},  {2, 1},  {4, 4}, {4, 2}, {4, 1},  {8, 8}, {8, 4},
                            {8, 2}, {16, 8}, {16, 4}, {3, 1}, {6, 2}, {12, 4}, {24, 8}};
  // 37 leaves a tail of 5 items after steps of 8, 16 or 32, so a loop that works in such groups
  // has its remainder tested too.
  const std::uint64_t n = 37;
  const std::uint64_t shape[] = {n};
  // Items 0, 3, 6 and so on are true. As 3 and 8 share no factor, the first eight of them reach
  // all eight bits: item 3 holds 8, item 6 holds 64, item 9 holds 2.
  std::vector<std::uint8_t> cond(n);
  // True bytes of every single bit, so no width's select reads bit 0 only.
  for (std::uint64_t i = 0; i < n; ++i)
    cond[i] = (i % 3 == 0) ? static_cast<std::uint8_t>(1u << (i % 8)) : 0;
  storage::ReadContext ctx;
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.itemsize);
    // Fields of the alignment's own width fill the element without gaps.
    const DtypeScalarKind kinds[] = {DtypeScalarKind::U8, DtypeScalarKind::U16,
                                     DtypeScalarKind::U32, DtypeScalarKind::U64};
    // Alignments 1, 2, 4 and 8 have 0, 1, 2 and 3 trailing zero bits, which index kinds. A new
    // layout must keep its alignment to one of these four.
    const DtypeScalarKind kind = kinds[std::countr_zero(layout.alignment)];
    std::vector<DtypeField> fields;
    // For {12, 4} this makes three U32 fields at offsets 0, 4 and 8, named f0, f4 and f8.
    for (std::uint16_t offset = 0; offset < layout.itemsize; offset += layout.alignment)
      fields.push_back({"f" + std::to_string(offset), offset, Dtype::scalar(kind)});
    const Dtype dtype =
        Dtype::new_struct(fields, {}, layout.itemsize, Alignment::of(layout.alignment));
    std::vector<std::uint8_t> x(n * layout.itemsize), y(n * layout.itemsize);
    // At each position the two bytes add up to 255 modulo 256, an odd number, so they can't be
    // equal. A single byte taken from the wrong input therefore shows up in the comparison.
    for (std::size_t i = 0; i < x.size(); ++i) {
      x[i] = static_cast<std::uint8_t>(i);
      y[i] = static_cast<std::uint8_t>(255 - i);
    }
    std::vector<std::byte> expected(x.size());
    // The reference copies whole items, so a select that mixed bytes of x and y within one struct
    // would differ from it.
    for (std::uint64_t i = 0; i < n; ++i)
      std::memcpy(expected.data() + i * layout.itemsize,
                  (cond[i] ? x.data() : y.data()) + i * layout.itemsize, layout.itemsize);
    const ArrayStorageAny node = where::make_where(
        condition_of(cond, shape), plain_from(x, shape, dtype), plain_from(y, shape, dtype));
    EXPECT_EQ(node.dtype(), dtype);
    EXPECT_EQ(read_all(node, ctx), expected);
    // A sub-region reads the same items.
    const IndexRange part[] = {{5, 29}};
    EXPECT_EQ(read_region(node, part, ctx),
              reference_region(expected, shape, layout.itemsize, part));
  }
}

TEST(Where, ConstructionErrorsInOrder) {
  const std::uint64_t s3[] = {3};
  const std::uint64_t s1[] = {1};
  // Makes a zero-filled array with one axis; shape[0] is read, so the shape must not be empty.
  auto i32 = [](std::span<const std::uint64_t> shape) {
    return plain_from(std::vector<std::int32_t>(shape[0]), shape);
  };
  auto i64 = [](std::span<const std::uint64_t> shape) {
    return plain_from(std::vector<std::int64_t>(shape[0]), shape);
  };
  // The shapes match and x and y agree, so the condition's dtype is the one thing left to refuse.
  expect_error([&] { where::make_where(i32(s3), i32(s3), i32(s3)); }, ErrorKind::UnsupportedDtype,
               "expected dtype bool but got i32");
  expect_error(
      [&] {
        where::make_where(condition_of({1, 0, 1}, s3), i32(s3), i64(s3));
      },
      ErrorKind::UnsupportedDtype, "x and y arrays must have the same dtype, got i32 and i64");
  // An extent of 1 is not stretched to 3: the node takes equal shapes and does no broadcasting.
  // The next case repeats this with x as the short one.
  expect_error(
      [&] {
        where::make_where(condition_of({1, 0, 1}, s3), i32(s3), i32(s1));
      },
      ErrorKind::InvalidArgument,
      "condition, x, and y arrays must have the same shape, got [3], [3], and [1]");
  expect_error(
      [&] {
        where::make_where(condition_of({1, 0, 1}, s3), i32(s1), i32(s3));
      },
      ErrorKind::InvalidArgument,
      "condition, x, and y arrays must have the same shape, got [3], [1], and [3]");
  // The dtype check comes before the shape check.
  expect_error(
      [&] {
        where::make_where(condition_of({1, 0, 1}, s3), i32(s3), i64(s1));
      },
      ErrorKind::UnsupportedDtype, "x and y arrays must have the same dtype, got i32 and i64");
  // Zero-dimensional x and y beside a shaped condition.
  expect_error(
      [&] {
        where::make_where(condition_of({1, 0, 1}, s3), storage::Scalar::make<std::int64_t>(1, {}),
                          storage::Scalar::make<std::int64_t>(2, {}));
      },
      ErrorKind::InvalidArgument,
      "condition, x, and y arrays must have the same shape, got [3], [], and []");
}

TEST(Where, ReadChecksRegionThenBuffer) {
  const std::uint64_t shape[] = {2, 3};
  const ArrayStorageAny node =
      where::make_where(condition_of({1, 0, 1, 0, 1, 0}, shape),
                        plain_from(std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}, shape),
                        plain_from(std::vector<std::int32_t>{7, 8, 9, 10, 11, 12}, shape));
  storage::ReadContext ctx;
  // 2 x 3 items of 4 bytes make 24, the right size for a full read, so the errors of the next
  // three reads come from their regions.
  TestBuffer out(24, 0);
  const IndexRange one[] = {{0, 2}};
  expect_error([&] { node.read_data(one, out.span(), ctx); }, ErrorKind::InvalidIndex,
               "Index has different number of dimensions 1 than shape 2");
  // Both ends of 2..1 lie within the extent 3, so the order of start and end is what gets refused.
  const IndexRange backwards[] = {{0, 2}, {2, 1}};
  expect_error([&] { node.read_data(backwards, out.span(), ctx); }, ErrorKind::InvalidIndex,
               "Index range 2..1 has start greater than end at dimension 1");
  const IndexRange beyond[] = {{0, 3}, {0, 3}};
  expect_error([&] { node.read_data(beyond, out.span(), ctx); }, ErrorKind::InvalidIndex,
               "Index range 0..3 out of bounds for shape [2, 3] at dimension 0");
  const IndexRange all[] = {{0, 2}, {0, 3}};
  // One i32 short of the 24 bytes needed. The region is valid here, so the read gets as far as the
  // buffer check.
  TestBuffer short_out(20);
  expect_error([&] { node.read_data(all, short_out.span(), ctx); }, ErrorKind::InvalidBufferSize,
               "Unexpected buffer size 20 requested index [0..2, 0..3] with dtype i32 (required "
               "size: 24)");
  // The size is right this time, which leaves the pointer's alignment as the reason for the
  // refusal.
  TestBuffer odd(24, 2);
  expect_error([&] { node.read_data(all, odd.span(), ctx); }, ErrorKind::InvalidArgument,
               "Buffer pointer is not aligned to required alignment 4 for dtype i32");
  // An empty range selects nothing; the read still succeeds.
  const IndexRange empty[] = {{1, 1}, {0, 3}};
  // 0 x 3 items need 0 bytes, so a buffer of size 0 is an exact fit. The test passes by not
  // throwing.
  TestBuffer none(0);
  node.read_data(empty, none.span(), ctx);
}

TEST(Where, ZeroDimensionalSelectsOneItem) {
  // An empty shape still stands for one item. The condition is false, so y's -2.5 is expected; it
  // is exact in binary, and a plain equality check is enough.
  const ArrayStorageAny node = where::make_where(storage::Scalar::make<bool>(false, {}),
                                                 storage::Scalar::make<double>(1.5, {}),
                                                 storage::Scalar::make<double>(-2.5, {}));
  storage::ReadContext ctx;
  const auto bytes = read_all(node, ctx);
  double v;
  std::memcpy(&v, bytes.data(), 8);
  EXPECT_EQ(v, -2.5);
}

TEST(Where, TakesTheLayoutOfX) {
  const std::uint64_t shape[] = {8};
  const std::uint32_t bx[] = {4};
  const std::uint32_t bc[] = {2};
  // x, the condition and y each have a layout of their own, so the result tells whose was taken. A
  // node that went by its first argument, the condition, would report block 2 and read size 1024.
  auto x = storage::make_any<CountingNode>(plain_from(std::vector<float>(8), shape),
                                           make_spec(bx, 4096));
  auto c = storage::make_any<CountingNode>(condition_of(std::vector<std::uint8_t>(8), shape),
                                           make_spec(bc, 1024));
  const ArrayStorageAny node =
      where::make_where(std::move(c), std::move(x), plain_from(std::vector<float>(8), shape));
  // Stops the test here if the count is wrong, since the next line indexes the first extent.
  ASSERT_EQ(node.block_shape().size(), 1u);
  EXPECT_EQ(node.block_shape()[0], 4u);
  EXPECT_EQ(node.codec_spec().read_size, 4096u);
}

TEST(Where, FirstFailingInputStopsTheRead) {
  const std::uint64_t shape[] = {4};
  auto x = std::make_shared<CountingNode>(plain_from(std::vector<std::int16_t>(4), shape),
                                          std::nullopt, 0);
  auto y = std::make_shared<CountingNode>(plain_from(std::vector<std::int16_t>(4), shape));
  // Kept from before the node is built, so the calls can be looked at after the read has thrown.
  const auto y_calls = y->calls();
  // The condition holds both true and false items, so a complete read would need y for the last
  // two. An empty call list therefore means the read stopped at x, not that y was not wanted.
  const ArrayStorageAny node =
      where::make_where(condition_of({1, 1, 0, 0}, shape), ArrayStorageAny(x), ArrayStorageAny(y));
  storage::ReadContext ctx;
  expect_error([&] { read_all(node, ctx); }, ErrorKind::InvalidArgument, "injected failure");
  EXPECT_TRUE(y_calls->empty());
}

}  // namespace
