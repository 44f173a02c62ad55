/*
 * Tests typed access to arrays: a view that accepts one exact dtype, and a reader that lends a
 * region's items as C++ values, in chunks or one at a time. A reader is made from a node, a region
 * and a `ReadContext`, and then drained while `remaining()` is above zero. Plain nodes over local
 * bytes and constant nodes serve as sources. The refusal tests compare exact messages, and the
 * pool's free count tells whether a buffer was lent and given back.
 */
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "error_fixtures.hpp"
#include "nuv/ops/cast.hpp"
#include "nuv/ops/into_type.hpp"
#include "nuv/storage/plain.hpp"
#include "nuv/storage/scalar.hpp"

using namespace nuv;
using namespace nuv::storage;
using nuv::test::expect_error;

namespace {

// The node gets a null owner and a bare pointer into `bytes`, so the vector must outlive the node
// and must not be resized meanwhile. Strides are row-major and packed, which means `bytes` needs
// product(shape) x itemsize bytes.
ArrayStorageAny plain_over(std::vector<std::uint8_t>& bytes, std::span<const std::uint64_t> shape,
                           Dtype dtype) {
  DimDyn strides = contiguous_strides(shape, dtype.itemsize());
  return make_any<Plain>(nullptr, reinterpret_cast<const std::byte*>(bytes.data()), shape,
                         strides.span(), std::move(dtype));
}

}  // namespace

TEST(IntoType, AcceptsExactPlainDtype) {
  const std::uint64_t shape[] = {3};
  ops::IntoType<float> view(Scalar::make<float>(1.5f, shape));
  EXPECT_EQ(view.dtype().text(), "f32");
  EXPECT_EQ(view.shape()[0], 3u);
}

TEST(IntoType, RefusesOtherDtypesNamingBoth) {
  const std::uint64_t shape[] = {3};
  expect_error([&] { ops::IntoType<float> view(Scalar::make<double>(1.5, shape)); },
               ErrorKind::UnsupportedDtype, "expected dtype f32 but got f64");
  // The scalar kind is still f32, but an inner shape of [2] makes each item 8 bytes, so matching
  // on the scalar kind alone would wrongly accept it. The message spells out the whole dtype
  // because "f32" would not tell the two apart.
  Dtype shaped = Dtype::scalar(DtypeScalarKind::F32);
  const std::uint16_t inner[] = {2};
  shaped.set_shape(inner);
  // Three items of 8 bytes each.
  alignas(8) static std::vector<std::uint8_t> bytes(24);
  try {
    ops::IntoType<float> view(plain_over(bytes, shape, shaped));
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(),
                 "expected dtype f32 but got Dtype::Scalar { scalar: F32, shape: [2], itemsize: 8, "
                 "alignment: 4 }");
  }
}

// Consumers take whole chunks while N items remain, then single items.
struct ChunkCase {
  std::uint64_t items;
  DtypeScalarKind kind;
  std::uint64_t chunks;
  std::uint64_t singles;
};

class ReaderChunking : public ::testing::TestWithParam<ChunkCase> {};

// Drains a reader in two stages and counts the steps of each. The first loop asks for a chunk only
// while a full N items remain; the second takes the rest, so N x chunks + singles equals `items`.
template <class T>
std::pair<std::uint64_t, std::uint64_t> consume(const ArrayStorage& node, std::uint64_t items,
                                                ReadContext& ctx) {
  const IndexRange region[] = {{0, items}};
  auto reader = read_data_typed<T>(node, region, ctx);
  std::uint64_t chunks = 0, singles = 0;
  while (reader.remaining() >= DefaultReadData<T>::N) {
    reader.next_chunk();
    ++chunks;
  }
  while (reader.remaining() > 0) {
    reader.next();
    ++singles;
  }
  return {chunks, singles};
}

TEST_P(ReaderChunking, ChunksOf128Bytes) {
  const auto c = GetParam();
  ReadContext ctx;
  const std::uint64_t shape[] = {c.items};
  // The kind is known only at run time, while the reader needs a compile-time type. The visitor
  // passes a tag whose `type` member is used; its value is not.
  auto [chunks, singles] = visit_scalar_kind(c.kind, [&](auto ty) {
    using T = typename decltype(ty)::type;
    auto node = Scalar::make<T>(T{}, shape);
    return consume<T>(node, c.items, ctx);
  });
  EXPECT_EQ(chunks, c.chunks);
  EXPECT_EQ(singles, c.singles);
}

// A chunk is 128 bytes, so N depends on the item size: 128 for U8, 16 for F64, 8 for ComplexF64.
// Thus 130 bytes give one chunk and 2 singles, and 17 complex items give two chunks and 1 single.
// The cases of 16 and 15 doubles sit on either side of one full chunk.
INSTANTIATE_TEST_SUITE_P(Cases, ReaderChunking,
                         ::testing::Values(ChunkCase{130, DtypeScalarKind::U8, 1, 2},
                                           ChunkCase{16, DtypeScalarKind::F64, 1, 0},
                                           ChunkCase{15, DtypeScalarKind::F64, 0, 15},
                                           ChunkCase{0, DtypeScalarKind::I32, 0, 0},
                                           ChunkCase{17, DtypeScalarKind::ComplexF64, 2, 1}));

TEST(ReadDataTyped, MapAppliesItsFunctionToEveryItem) {
  ReadContext ctx;
  std::vector<std::int32_t> values(40);
  for (int i = 0; i < 40; ++i)
    values[i] = i - 20;
  std::vector<std::uint8_t> bytes(values.size() * 4);
  std::memcpy(bytes.data(), values.data(), bytes.size());
  const std::uint64_t shape[] = {40};
  auto node = plain_over(bytes, shape, Dtype::scalar(DtypeScalarKind::I32));
  const IndexRange region[] = {{0, 40}};
  // The function runs on items as they are handed out, so `doubled` is itself a reader.
  auto doubled = map_items(read_data_typed<std::int32_t>(node, region, ctx),
                           [](std::int32_t v) { return v * 2; });
  // A chunk of 4-byte items holds 32 of the 40 values, here -20 to 11, so both signs and zero are
  // covered.
  auto chunk = doubled.next_chunk();
  for (std::size_t i = 0; i < chunk.size() && i < values.size(); ++i)
    EXPECT_EQ(chunk[i], values[i] * 2) << i;
}

TEST(ReadDataTyped, BoolReadsAnyNonZeroByteAsTrue) {
  ReadContext ctx;
  // 2 and 255 are not valid object representations of a C++ bool, so the reader has to test each
  // byte against zero instead of copying it into a bool.
  std::vector<std::uint8_t> bytes = {0, 1, 2, 255};
  const std::uint64_t shape[] = {4};
  auto node = plain_over(bytes, shape, Dtype::scalar(DtypeScalarKind::Bool));
  const IndexRange region[] = {{0, 4}};
  auto reader = read_data_typed<bool>(node, region, ctx);
  EXPECT_FALSE(reader.next());
  EXPECT_TRUE(reader.next());
  EXPECT_TRUE(reader.next());
  EXPECT_TRUE(reader.next());
}

TEST(ReadDataTyped, FailedInputReadReturnsBufferToPool) {
  ReadContext ctx;
  const std::uint64_t shape[] = {4};
  std::vector<std::uint8_t> bytes(8);
  auto node = plain_over(bytes, shape, Dtype::scalar(DtypeScalarKind::U16));
  // One item past the end of a 4-item node. The region has a proper size, so a buffer is lent
  // first and the node's read is what fails.
  const IndexRange bad[] = {{0, 5}};
  EXPECT_THROW(read_data_typed<std::uint16_t>(node, bad, ctx), Error);
  // One free buffer means that it was taken and came back although the constructor of the reader
  // threw.
  EXPECT_EQ(ctx.pool().free_count(2), 1u);
}

// A constant hands out its one item for every element, in chunks and one by
// one, and refuses a bad region as its own read does.
TEST(ReadDataTyped, ConstantRepeatsItsItem) {
  ReadContext ctx;
  const std::uint64_t shape[] = {3, 25};
  auto node = Scalar::make<std::int32_t>(-7, shape);
  // 2 rows of 19 items make 38: one chunk of 32, then 6 singles.
  const IndexRange rows[] = {{1, 3}, {2, 21}};
  auto reader = read_data_typed<std::int32_t>(node, rows, ctx);
  ASSERT_EQ(reader.remaining(), 38u);
  std::vector<std::int32_t> items;
  const auto chunk = reader.next_chunk();
  items.insert(items.end(), chunk.begin(), chunk.end());
  while (reader.remaining() > 0)
    items.push_back(reader.next());
  EXPECT_EQ(items, std::vector<std::int32_t>(38, -7));

  const IndexRange bad[] = {{0, 4}, {0, 1}};
  try {
    read_data_typed<std::int32_t>(node, bad, ctx);
    FAIL() << "no error";
  } catch (const Error& e) {
    // The bad region spans 4 x 1 items of 4 bytes. With a buffer of exactly 16 bytes, the node's
    // own read can object only to the region, which makes the two errors comparable.
    std::vector<std::byte> out(16);
    try {
      node.read_data(bad, out, ctx);
      FAIL() << "no error from the node's own read";
    } catch (const Error& own) {
      EXPECT_EQ(e.kind(), own.kind());
      EXPECT_STREQ(e.what(), own.what());
    }
  }
}

// A constant repeats along every axis, so a cast of it converts its one value
// and repeats that, in chunks and one by one.
TEST(ReadDataTyped, CastOfAConstantRepeatsTheConvertedItem) {
  ReadContext ctx;
  const std::uint64_t shape[] = {4, 9};
  auto node = Scalar::make<std::int64_t>(-3, shape);
  EXPECT_EQ(node.repeated_axes().size(), 2u);
  const ArrayStorageAny cast = *ops::cast::cast_to(node, Ty<double>::dtype());
  // The cast has to report the same repeated axes as its input, or a reader could not tell that
  // one converted value serves every element.
  EXPECT_EQ(cast.repeated_axes(), node.repeated_axes());
  const IndexRange rows[] = {{1, 4}, {2, 9}};
  auto reader = read_data_typed<double>(cast, rows, ctx);
  std::vector<double> items;
  // 3 rows of 7 items make 21: a group of 5, a size chosen by the caller instead of the default N,
  // then 16 singles.
  const auto chunk = reader.next_items<5>();
  items.insert(items.end(), chunk.begin(), chunk.end());
  while (reader.remaining() > 0)
    items.push_back(reader.next());
  EXPECT_EQ(items, std::vector<double>(21, -3.0));
}

// Regions with no byte count (a backward range, or more than 2^64 bytes) must
// give the node's own region error, or a size error, before any buffer is
// lent: sizing a buffer from them wrapped round to a huge allocation.
TEST(ReadDataTyped, UnsizableRegionsAreRefusedBeforeLending) {
  ReadContext ctx;
  // A constant stores one value, so a node of 10 x 2^80 elements costs no memory.
  const std::uint64_t shape[] = {10, std::uint64_t{1} << 40, std::uint64_t{1} << 40};
  auto node = Scalar::make<std::uint8_t>(7, shape);
  struct Case {
    std::vector<IndexRange> region;
    ErrorKind kind;
    const char* message;
  };
  // The second case is wrong twice, out of bounds in dimension 0 and backward in dimension 1, and
  // the error must name dimension 0. The third is a valid region whose 10 x 2^80 bytes do not fit
  // in 64 bits, so only the size check can refuse it.
  const Case cases[] = {
      {{{5, 3}, {0, 1}, {0, 1}},
       ErrorKind::InvalidIndex,
       "Index range 5..3 has start greater than end at dimension 0"},
      {{{0, 11}, {2, 1}, {0, 1}},
       ErrorKind::InvalidIndex,
       "Index range 0..11 out of bounds for shape [10, 1099511627776, 1099511627776] at "
       "dimension 0"},
      {{{0, 10}, {0, std::uint64_t{1} << 40}, {0, std::uint64_t{1} << 40}},
       ErrorKind::InvalidArgument,
       "typed read size overflows 64 bits"},
  };
  for (const auto& c : cases) {
    expect_error([&] { read_data_typed<std::uint8_t>(node, c.region, ctx); }, c.kind, c.message);
  }
  EXPECT_EQ(ctx.pool().free_count(1), 0u) << "nothing was lent";
  // An empty region of the same huge node is fine: no items, no overflow.
  const IndexRange empty[] = {{0, 0}, {0, std::uint64_t{1} << 40}, {0, std::uint64_t{1} << 40}};
  // The zero extent must win: the other two extents alone multiply to 2^80, which would trip an
  // overflow check that ignored the zero.
  EXPECT_EQ(read_data_typed<std::uint8_t>(node, empty, ctx).remaining(), 0u);
}
