// dtype_sub_field: fields gathered from struct elements (inner shapes, nested
// and packed structs), exact name matching, the errors in their order and the
// read checks; an empty region reads nothing.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "error_fixtures.hpp"
#include "nuv/ops/sub_dtype.hpp"
#include "storage_fixtures.hpp"

using namespace nuv;
using namespace nuv::test;
namespace sub = nuv::ops::sub_dtype;

namespace {

// Turns the raw bytes of a read into typed values by copying, so the byte vector needs no
// particular alignment and is never accessed as a T.
template <class T>
std::vector<T> items(const std::vector<std::byte>& bytes) {
  // Rounds down: bytes left over after the last whole T are dropped without an error, so a check
  // through this helper does not notice a stray tail.
  std::vector<T> out(bytes.size() / sizeof(T));
  // An empty vector may return a null data(), which memcpy must not be given even for a length of
  // zero.
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

// Two i32 with no padding, 8 bytes per struct, so a plain vector of i32 listing x and y in turn
// serves as the array's bytes.
Dtype xy_struct() {
  std::vector<DtypeField> fields = {{"x", 0, Dtype::scalar(DtypeScalarKind::I32)},
                                    {"y", 4, Dtype::scalar(DtypeScalarKind::I32)}};
  return Dtype::new_struct(std::move(fields), {}, 8, Alignment::of(4));
}

TEST(SubDtype, GathersEachFieldOfTwoI32) {
  const std::uint64_t shape[] = {3};
  // Three structs laid end to end. Taking x means the 4 bytes at offset 0 of every 8, giving 1, 2,
  // 3; y starts at offset 4 and gives 10, 20, 30.
  const std::vector<std::int32_t> raw = {1, 10, 2, 20, 3, 30};
  storage::ReadContext ctx;
  const ArrayStorageAny x = sub::make_sub_dtype(plain_from(raw, shape, xy_struct()), "x");
  const ArrayStorageAny y = sub::make_sub_dtype(plain_from(raw, shape, xy_struct()), "y");
  EXPECT_EQ(x.dtype().text(), "i32");
  EXPECT_EQ(items<std::int32_t>(read_all(x, ctx)), (std::vector<std::int32_t>{1, 2, 3}));
  EXPECT_EQ(items<std::int32_t>(read_all(y, ctx)), (std::vector<std::int32_t>{10, 20, 30}));

  const std::uint64_t square[] = {2, 2};
  const std::vector<std::int32_t> raw4 = {1, 10, 2, 20, 3, 30, 4, 40};
  const ArrayStorageAny y2 = sub::make_sub_dtype(plain_from(raw4, square, xy_struct()), "y");
  EXPECT_EQ(std::vector<std::uint64_t>(y2.shape().begin(), y2.shape().end()),
            (std::vector<std::uint64_t>{2, 2}));
  // Both rows of column 1 only. The elements lie row by row, so y holds {10, 20}, {30, 40} and the
  // column is 20 and 40: the region counts whole structs, not i32 values.
  const IndexRange column[] = {{0, 2}, {1, 2}};
  EXPECT_EQ(items<std::int32_t>(read_region(y2, column, ctx)), (std::vector<std::int32_t>{20, 40}));
}

TEST(SubDtype, FieldWithAnInnerShape) {
  // {"id": u16 at 0, "v": 3 x f32 at 4}, 16 bytes aligned to 4.
  Dtype triple = Dtype::scalar(DtypeScalarKind::F32);
  const std::uint16_t three[] = {3};
  // Makes the field itself three floats, 12 bytes. With its offset of 4 it ends exactly at the
  // struct's 16 bytes.
  triple.set_shape(three);
  std::vector<DtypeField> fields = {{"id", 0, Dtype::scalar(DtypeScalarKind::U16)},
                                    {"v", 4, triple}};
  const Dtype record = Dtype::new_struct(std::move(fields), {}, 16, Alignment::of(4));
  const std::uint64_t shape[] = {2};
  // Two structs of 16 bytes seen as floats, four each. Slot i * 4 covers the id and its padding
  // and stays zero; the three after it hold v, so the second struct has 10, 11, 12 in slots 5 to
  // 7.
  std::vector<float> raw(8);
  for (int i = 0; i < 2; ++i)
    for (int k = 0; k < 3; ++k)
      raw[i * 4 + 1 + k] = static_cast<float>(10 * i + k);
  const ArrayStorageAny v = sub::make_sub_dtype(plain_from(raw, shape, record), "v");
  EXPECT_EQ(v.dtype(), triple);
  EXPECT_EQ(v.dtype().itemsize(), 12u);
  // The inner shape stays part of the dtype: the array keeps its shape {2} and does not become {2,
  // 3}.
  EXPECT_EQ(std::vector<std::uint64_t>(v.shape().begin(), v.shape().end()),
            (std::vector<std::uint64_t>{2}));
  storage::ReadContext ctx;
  EXPECT_EQ(items<float>(read_all(v, ctx)), (std::vector<float>{0, 1, 2, 10, 11, 12}));
}

TEST(SubDtype, NestedStructsAndPackedOddOffsets) {
  // outer = {"tag": u8 at 0, "inner": {"a": u8 at 0, "b": i32 at 1} at 1},
  // packed: 6 bytes, alignment 1.
  std::vector<DtypeField> inner_fields = {{"a", 0, Dtype::scalar(DtypeScalarKind::U8)},
                                          {"b", 1, Dtype::scalar(DtypeScalarKind::I32)}};
  const Dtype inner = Dtype::new_struct(std::move(inner_fields), {}, 5, Alignment::of(1));
  std::vector<DtypeField> outer_fields = {{"tag", 0, Dtype::scalar(DtypeScalarKind::U8)},
                                          {"inner", 1, inner}};
  const Dtype outer = Dtype::new_struct(std::move(outer_fields), {}, 6, Alignment::of(1));
  const std::uint64_t shape[] = {3};
  std::vector<std::uint8_t> raw(18);
  // Within each 6-byte struct the tag is at 0, a at 1 and b at 2, the last being the offset 1 of
  // inner plus the offset 1 of b inside it.
  for (int i = 0; i < 3; ++i) {
    raw[i * 6] = static_cast<std::uint8_t>(100 + i);
    raw[i * 6 + 1] = static_cast<std::uint8_t>(i);
    const std::int32_t b = -1000 * (i + 1);
    // Copied bytewise because b's place in the byte vector need not be aligned for an i32: within
    // the vector it starts at 2, 8 and 14.
    std::memcpy(&raw[i * 6 + 2], &b, 4);
  }
  const ArrayStorageAny in = sub::make_sub_dtype(plain_from(raw, shape, outer), "inner");
  EXPECT_EQ(in.dtype(), inner);
  // A field of a field: this node reads from the one above, so the two offsets are applied in two
  // steps, each relative to its own struct.
  const ArrayStorageAny b = sub::make_sub_dtype(in, "b");
  EXPECT_EQ(b.dtype().text(), "i32");
  storage::ReadContext ctx;
  // The output buffer is aligned for i32 although the field sat at odd offsets.
  EXPECT_EQ(items<std::int32_t>(read_all(b, ctx)),
            (std::vector<std::int32_t>{-1000, -2000, -3000}));
  // Takes the other field from the same inner node, which shows that the node can serve as source
  // for several fields.
  EXPECT_EQ(items<std::uint8_t>(read_all(sub::make_sub_dtype(in, "a"), ctx)),
            (std::vector<std::uint8_t>{0, 1, 2}));
}

TEST(SubDtype, ConstructionErrors) {
  const std::uint64_t shape[] = {2};
  expect_error(
      [&] {
        // The source is a plain f32, not a struct, and gets the same message as a struct that
        // lacks the field.
        sub::make_sub_dtype(plain_from(std::vector<float>{1, 2}, shape), "x");
      },
      ErrorKind::UnsupportedDtype, "dtype f32 does not have a field named 'x'");
  expect_error(
      [&] {
        // The struct does have an x, so this fails only because names are matched with their case.
        // Four i32 fill the two structs of the shape.
        sub::make_sub_dtype(plain_from(std::vector<std::int32_t>(4), shape, xy_struct()), "X");
      },
      ErrorKind::UnsupportedDtype,
      fmt::format("dtype {} does not have a field named 'X'", xy_struct().text()));
  // A struct with an inner shape is refused even when the field exists.
  Dtype pairs = xy_struct();
  // Two structs per array element make each item 16 bytes, so the 8 i32 below are exactly the two
  // elements of the shape.
  const std::uint16_t two[] = {2};
  pairs.set_shape(two);
  expect_error(
      [&] { sub::make_sub_dtype(plain_from(std::vector<std::int32_t>(8), shape, pairs), "x"); },
      ErrorKind::UnsupportedDtype,
      fmt::format(
          "Can only take sub-field of a struct dtype with non-custom shape, but got dtype {}",
          pairs.text()));
}

TEST(SubDtype, ReadChecksAndEmptyRegions) {
  const std::uint64_t shape[] = {2, 3};
  auto counting =
      std::make_shared<CountingNode>(plain_from(std::vector<std::int32_t>(12), shape, xy_struct()));
  // Fetched before the node is wrapped, so the calls that reach the source can still be watched
  // once reads go through the field node.
  const auto calls = counting->calls();
  const ArrayStorageAny node = sub::make_sub_dtype(ArrayStorageAny(counting), "y");
  storage::ReadContext ctx;
  const IndexRange one[] = {{0, 2}};
  // 6 items of 4 bytes, the right size for the full region. It is passed with each bad region as
  // well, and the region must be the fault reported.
  TestBuffer out(24);
  expect_error([&] { node.read_data(one, out.span(), ctx); }, ErrorKind::InvalidIndex,
               "Index has different number of dimensions 1 than shape 2");
  const IndexRange backwards[] = {{1, 0}, {0, 3}};
  expect_error([&] { node.read_data(backwards, out.span(), ctx); }, ErrorKind::InvalidIndex,
               "Index range 1..0 has start greater than end at dimension 0");
  const IndexRange beyond[] = {{0, 2}, {0, 4}};
  expect_error([&] { node.read_data(beyond, out.span(), ctx); }, ErrorKind::InvalidIndex,
               "Index range 0..4 out of bounds for shape [2, 3] at dimension 1");
  const IndexRange all[] = {{0, 2}, {0, 3}};
  // One i32 more than the 24 bytes needed: the size must match exactly, so a buffer that is merely
  // large enough is refused too.
  TestBuffer longer(28);
  expect_error([&] { node.read_data(all, longer.span(), ctx); }, ErrorKind::InvalidBufferSize,
               "Unexpected buffer size 28 requested index [0..2, 0..3] with dtype i32 (required "
               "size: 24)");
  // The size is right here, so the alignment is the only thing left to refuse. The 4 in the
  // message belongs to the i32 field that is read.
  TestBuffer odd(24, 1);
  expect_error([&] { node.read_data(all, odd.span(), ctx); }, ErrorKind::InvalidArgument,
               "Buffer pointer is not aligned to required alignment 4 for dtype i32");
  // Each refused request above must have ended before the source was asked for anything.
  EXPECT_TRUE(calls->empty());
  // The second range has no length, so 2 * 0 = 0 items are wanted and a buffer of 0 bytes is the
  // right size.
  const IndexRange empty[] = {{0, 2}, {2, 2}};
  TestBuffer none(0);
  node.read_data(empty, none.span(), ctx);
  EXPECT_TRUE(calls->empty());
  node.read_data(all, out.span(), ctx);
  // Shows that the recorder does work, so the empty checks above mean something, and that the six
  // fields are fetched with a single call to the source rather than one per item.
  EXPECT_EQ(calls->size(), 1u);
}

}  // namespace
