// Constant storage: the fill for every scalar kind, 0-d and empty shapes, and
// the request checks against the constant's own dtype.
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "error_fixtures.hpp"
#include "nuv/storage/scalar.hpp"
#include "storage_fixtures.hpp"
#include "type_lists.hpp"

using namespace nuv;
using namespace nuv::storage;
using nuv::test::expect_error;
using nuv::test::TestBuffer;

namespace {

// A value whose bytes differ from each other and from zero, per type.
template <class T>
T sample() {
  // The branch is picked at compile time, so each T instantiates just its own return. Half and
  // Complex must be caught before the last branch: std::is_floating_point_v is false for them, and
  // they would otherwise reach the integer cast.
  if constexpr (std::is_same_v<T, bool>) {
    return true;
  } else if constexpr (std::is_same_v<T, Half>) {
    return Half{0xC1A0};  // -2.8125
  } else if constexpr (std::is_same_v<T, Complex<float>>) {
    return {1.5f, -2.25f};
  } else if constexpr (std::is_same_v<T, Complex<double>>) {
    // The two parts differ, so a fill that swapped or repeated one half of the item would fail the
    // byte comparison.
    return {-3.5, 1e300};
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(-1234.5);
  } else {
    // 0x..8765 pattern, negative for the signed types.
    return static_cast<T>(std::uint64_t{0xFEDCBA9876543210});
  }
}

// An empty fixture; it exists so that the suite can be instantiated once per scalar type.
template <class T>
class ScalarFill : public ::testing::Test {};

using AllScalarTypes = nuv::test::TestTypes<nuv::ops::common::Scalars>;
TYPED_TEST_SUITE(ScalarFill, AllScalarTypes);

// Reads three regions of one constant node and compares each item's bytes with the value, so the
// result may not depend on where a region starts.
TYPED_TEST(ScalarFill, EveryItemHoldsTheValueWhereverTheRegionLies) {
  using T = TypeParam;
  const T value = sample<T>();
  const std::uint64_t shape[] = {3, 5};
  ArrayStorageAny node = Scalar::make<T>(value, shape);
  EXPECT_EQ(node.dtype(), Dtype::scalar(ScalarTraits<T>::kind));
  // Fatal on mismatch, because the buffer sizes and the item offsets below are all computed from
  // sizeof(T).
  ASSERT_EQ(node.dtype().itemsize(), sizeof(T));
  ReadContext ctx;
  // The whole array (3 * 5 = 15 items), an inner 2 x 2 block (4 items) and the single item in the
  // last corner.
  const IndexRange regions[][2] = {{{0, 3}, {0, 5}}, {{1, 3}, {2, 4}}, {{2, 3}, {4, 5}}};
  for (const auto& region : regions) {
    const std::uint64_t n = region[0].len() * region[1].len();
    TestBuffer out(n * sizeof(T));
    node.read_data(region, out.span(), ctx);
    for (std::uint64_t i = 0; i < n; ++i) {
      // Comparing bytes needs no operator== on T and also tells apart values that compare equal,
      // such as 0.0 and -0.0.
      EXPECT_EQ(std::memcmp(out.data() + i * sizeof(T), &value, sizeof(T)), 0) << "item " << i;
    }
  }
}

TEST(Scalar, ZeroDimensionalWritesOneItem) {
  // With no extents the item count is the empty product, 1, so a region without ranges still needs
  // a buffer of one 8-byte item.
  ArrayStorageAny node = Scalar::make<std::int64_t>(-7, {});
  ReadContext ctx;
  TestBuffer out(8);
  node.read_data({}, out.span(), ctx);
  EXPECT_EQ(out.as<std::int64_t>(), std::vector<std::int64_t>{-7});
}

TEST(Scalar, EmptyShapeReadsNothing) {
  const std::uint64_t shape[] = {0, 3};
  ArrayStorageAny node = Scalar::make<float>(1.0f, shape);
  ReadContext ctx;
  const IndexRange region[] = {{0, 0}, {0, 3}};
  // A region of 0 * 3 items needs 0 bytes, which makes the empty span the exact size.
  node.read_data(region, {}, ctx);
  TestBuffer one(4);
  // The size must match exactly: even for a region without items, 4 spare bytes are an error and
  // not ignored.
  expect_error([&] { node.read_data(region, one.span(), ctx); }, ErrorKind::InvalidBufferSize,
               "Unexpected buffer size 4 requested index [0..0, 0..3] with dtype f32 (required "
               "size: 0)");
}

TEST(Scalar, BoolTrueIsByteOne) {
  const std::uint64_t shape[] = {2, 2};
  ArrayStorageAny node = Scalar::make<bool>(true, shape);
  ReadContext ctx;
  EXPECT_EQ(test::read_all(node, ctx), std::vector<std::byte>(4, std::byte{1}));
}

TEST(Scalar, ComplexF64Pairs) {
  const std::uint64_t shape[] = {3};
  ArrayStorageAny node = Scalar::make<Complex<double>>({1.0, 2.0}, shape);
  ReadContext ctx;
  // Three items of 16 bytes each; read back as doubles they show the real part before the
  // imaginary part.
  TestBuffer out(48);
  const IndexRange region[] = {{0, 3}};
  node.read_data(region, out.span(), ctx);
  EXPECT_EQ(out.as<double>(), (std::vector<double>{1, 2, 1, 2, 1, 2}));
}

TEST(Scalar, ComplexF64BufferAt4Mod8IsMisaligned) {
  const std::uint64_t shape[] = {3};
  ArrayStorageAny node = Scalar::make<Complex<double>>({1.0, 2.0}, shape);
  ReadContext ctx;
  // The size is right but the start lies 4 bytes past an 8-byte boundary, so alignment is the one
  // thing left to refuse. The required 8 is that of the double parts, not the 16-byte item size.
  TestBuffer out(48, 4);
  const IndexRange region[] = {{0, 3}};
  expect_error([&] { node.read_data(region, out.span(), ctx); }, ErrorKind::InvalidArgument,
               "Buffer pointer is not aligned to required alignment 8 for dtype Complex<f64>");
  // Untouched zeros show that the check runs before the first item is written.
  EXPECT_EQ(out.bytes(), std::vector<std::byte>(48));
}

TEST(Scalar, BufferOneItemShortWritesNothing) {
  const std::uint64_t shape[] = {4};
  // All bits are set so that even one item written before the size check would show against the
  // zeroed buffer.
  ArrayStorageAny node = Scalar::make<std::uint16_t>(0xFFFF, shape);
  ReadContext ctx;
  TestBuffer out(6);
  const IndexRange region[] = {{0, 4}};
  expect_error([&] { node.read_data(region, out.span(), ctx); }, ErrorKind::InvalidBufferSize,
               "Unexpected buffer size 6 requested index [0..4] with dtype u16 (required size: 8)");
  EXPECT_EQ(out.bytes(), std::vector<std::byte>(6));
}

TEST(Scalar, NineExtentsAreRefused) {
  // Extents of 1 keep the item count at 1, so the number of dimensions alone causes the refusal.
  const std::vector<std::uint64_t> shape(9, 1);
  expect_error([&] { Scalar::make<double>(0.0, shape); }, ErrorKind::TooManyDimensions,
               "Too many dimensions: 9 (max=8)");
}

TEST(Scalar, HugeShapeCostsNothingUntilRead) {
  // The shape describes 2^44 one-byte items, so this passes only if construction does not allocate
  // for them.
  const std::uint64_t shape[] = {std::uint64_t{1} << 40, 16};
  ArrayStorageAny node = Scalar::make<std::uint8_t>(9, shape);
  ReadContext ctx;
  // The last row, columns 5 to 8: 1 * 4 items, hence four bytes of 9.
  const IndexRange region[] = {{(std::uint64_t{1} << 40) - 1, std::uint64_t{1} << 40}, {5, 9}};
  EXPECT_EQ(test::read_region(node, region, ctx), std::vector<std::byte>(4, std::byte{9}));
}

}  // namespace
