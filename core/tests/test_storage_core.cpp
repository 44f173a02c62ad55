// The read-request checks every node runs, their texts, and region helpers.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error_fixtures.hpp"
#include "nuv/storage/core.hpp"

using nuv::Dtype;
using nuv::ErrorKind;
using nuv::storage::IndexRange;
using K = nuv::DtypeScalarKind;
using nuv::test::expect_error;

namespace {

// The largest 64-bit value. Squared in wrapping arithmetic it gives 1, since (2^64 - 1)^2 = 2^128
// - 2^65 + 1, which is why ItemCountOverflows passes a one-byte buffer of u8: an unchecked product
// would match it exactly.
constexpr std::uint64_t kMax = ~std::uint64_t{0};

// One request and its expected outcome. The cases fill it by position, so reordering or inserting
// a field means changing every case below.
struct RequestCase {
  const char* name;
  std::vector<std::uint64_t> shape;
  // Its length may differ from that of shape, which is what the rank cases test. Both empty is a
  // valid request for the single item of a zero-dimensional array.
  std::vector<IndexRange> region;
  // Gives both the item size and the alignment, which need not be equal: ComplexF64 takes 16 bytes
  // per item but needs alignment 8, so an offset of 4 is refused.
  K kind;
  // In the overflow cases this is the size a wrapped product would give. For (2^62 + 1) items of 4
  // bytes the true count is 2^64 + 4, which wraps to 4, so a 4-byte buffer would be accepted if
  // the multiplication were not checked.
  std::size_t buffer_bytes;
  std::size_t misalign;  // bytes added to a 64-aligned address
  // Empty message: the request is valid and has `nitems` items.
  ErrorKind kind_expected;
  std::string message;
  // Read only when the message is empty. The default lets the failing cases leave it out.
  std::uint64_t nitems = 0;
};

// Runs each case as a test of its own, so one wrong text does not hide the results of the others.
class CheckReadRequest : public testing::TestWithParam<RequestCase> {};

// A case either returns its item count or throws with an exact kind and text. Because the whole
// text is compared, a request with several faults also shows which check ran first.
TEST_P(CheckReadRequest, RefusesBadRegionsAndBuffersInOrder) {
  const auto& c = GetParam();
  // The base address is a multiple of 64, so misalign alone decides how the buffer is aligned. The
  // largest buffer among the cases is the 320 bytes of EndEqualsExtent.
  alignas(64) static std::byte storage[512];
  // Has to come before the span is built, and has to be an ASSERT: it leaves the test at once, so
  // a case too large for the array never forms a span past its end.
  ASSERT_LE(c.buffer_bytes + c.misalign, sizeof storage);
  const std::span<const std::byte> out(storage + c.misalign, c.buffer_bytes);
  const Dtype dtype = Dtype::scalar(c.kind);
  if (c.message.empty()) {
    // The return value is a count of items, not bytes: Valid asks for 2 * 3 = 6 items and passes 6
    // * 4 = 24 bytes.
    EXPECT_EQ(nuv::storage::check_read_request(c.region, c.shape, dtype, out), c.nitems);
    // Leaves before kind_expected is used; for a valid request that field is only a filler.
    return;
  }
  // The same call as above, wrapped in a lambda so that the helper can run it and catch the error.
  expect_error([&] { nuv::storage::check_read_request(c.region, c.shape, dtype, out); },
               c.kind_expected, c.message);
}

const ErrorKind kOk = ErrorKind::InvalidIndex;  // unused when the request is valid

// Cases with two faults fix the order of the checks: rank, then each dimension in turn, then
// buffer size, then alignment. DimensionZeroCheckedFirst has 0..11 out of bounds on axis 0 and a
// reversed 9..3 on axis 1, and must report axis 0. RegionBeforeBuffer adds a 3-byte buffer at an
// odd address to a bad range, and the range is reported. SizeBeforeAlignment has 25 bytes at
// offset 2, and the size is reported. An empty range must still lie within the shape: 11..11 is
// refused for extent 10, while 3..3 is accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckReadRequest,
    testing::Values(
        RequestCase{"WrongRank",
                    {10, 4},
                    {{0, 2}},
                    K::F32,
                    8,
                    0,
                    ErrorKind::InvalidIndex,
                    "Index has different number of dimensions 1 than shape 2"},
        RequestCase{"TooManyRanges",
                    {10},
                    {{0, 2}, {0, 1}},
                    K::F32,
                    8,
                    0,
                    ErrorKind::InvalidIndex,
                    "Index has different number of dimensions 2 than shape 1"},
        RequestCase{"StartAfterEnd",
                    {10, 4},
                    {{5, 3}, {0, 4}},
                    K::F32,
                    0,
                    0,
                    ErrorKind::InvalidIndex,
                    "Index range 5..3 has start greater than end at dimension 0"},
        RequestCase{"DimensionZeroCheckedFirst",
                    {10, 4},
                    {{0, 11}, {9, 3}},
                    K::F32,
                    0,
                    0,
                    ErrorKind::InvalidIndex,
                    "Index range 0..11 out of bounds for shape [10, 4] at dimension 0"},
        RequestCase{"StartAfterEndSecondAxis",
                    {10, 4},
                    {{0, 10}, {9, 3}},
                    K::F32,
                    0,
                    0,
                    ErrorKind::InvalidIndex,
                    "Index range 9..3 has start greater than end at dimension 1"},
        RequestCase{"OutOfBoundsSecondAxis",
                    {10, 4},
                    {{0, 10}, {4, 5}},
                    K::F32,
                    0,
                    0,
                    ErrorKind::InvalidIndex,
                    "Index range 4..5 out of bounds for shape [10, 4] at dimension 1"},
        RequestCase{"EmptyRangePastTheEnd",
                    {10, 4},
                    {{11, 11}, {0, 4}},
                    K::F32,
                    0,
                    0,
                    ErrorKind::InvalidIndex,
                    "Index range 11..11 out of bounds for shape [10, 4] at dimension 0"},
        RequestCase{"RegionBeforeBuffer",
                    {10, 4},
                    {{0, 11}, {0, 4}},
                    K::F32,
                    3,
                    1,
                    ErrorKind::InvalidIndex,
                    "Index range 0..11 out of bounds for shape [10, 4] at dimension 0"},
        RequestCase{"BufferTooSmall",
                    {10, 4},
                    {{0, 2}, {0, 3}},
                    K::F32,
                    20,
                    0,
                    ErrorKind::InvalidBufferSize,
                    "Unexpected buffer size 20 requested index [0..2, 0..3] with dtype f32 "
                    "(required size: 24)"},
        RequestCase{"BufferTooLarge",
                    {10, 4},
                    {{0, 2}, {0, 3}},
                    K::ComplexF32,
                    64,
                    0,
                    ErrorKind::InvalidBufferSize,
                    "Unexpected buffer size 64 requested index [0..2, 0..3] with dtype "
                    "Complex<f32> (required size: 48)"},
        RequestCase{"SizeBeforeAlignment",
                    {10, 4},
                    {{0, 2}, {0, 3}},
                    K::F32,
                    25,
                    2,
                    ErrorKind::InvalidBufferSize,
                    "Unexpected buffer size 25 requested index [0..2, 0..3] with dtype f32 "
                    "(required size: 24)"},
        RequestCase{"Misaligned",
                    {10, 4},
                    {{0, 2}, {0, 3}},
                    K::F32,
                    24,
                    2,
                    ErrorKind::InvalidArgument,
                    "Buffer pointer is not aligned to required alignment 4 for dtype f32"},
        RequestCase{"MisalignedComplex",
                    {3},
                    {{0, 1}},
                    K::ComplexF64,
                    16,
                    4,
                    ErrorKind::InvalidArgument,
                    "Buffer pointer is not aligned to required alignment 8 for dtype "
                    "Complex<f64>"},
        RequestCase{"ByteTypesNeverMisaligned", {3}, {{0, 3}}, K::U8, 3, 1, kOk, "", 3},
        RequestCase{"Valid", {10, 4}, {{0, 2}, {0, 3}}, K::F32, 24, 0, kOk, "", 6},
        RequestCase{"EndEqualsExtent", {10, 4}, {{0, 10}, {0, 4}}, K::F64, 320, 0, kOk, "", 40},
        RequestCase{"ZeroLengthRange", {10, 4}, {{3, 3}, {0, 4}}, K::F32, 0, 0, kOk, "", 0},
        RequestCase{"ZeroLengthRangeNeedsEmptyBuffer",
                    {10, 4},
                    {{3, 3}, {0, 4}},
                    K::F32,
                    4,
                    0,
                    ErrorKind::InvalidBufferSize,
                    "Unexpected buffer size 4 requested index [3..3, 0..4] with dtype f32 "
                    "(required size: 0)"},
        RequestCase{"ZeroDim", {}, {}, K::I16, 2, 0, kOk, "", 1},
        RequestCase{"ZeroDimWrongBuffer",
                    {},
                    {},
                    K::I16,
                    4,
                    0,
                    ErrorKind::InvalidBufferSize,
                    "Unexpected buffer size 4 requested index [] with dtype i16 (required size: "
                    "2)"},
        RequestCase{"ZeroDimGivenARange",
                    {},
                    {{0, 1}},
                    K::I16,
                    2,
                    0,
                    ErrorKind::InvalidIndex,
                    "Index has different number of dimensions 1 than shape 0"},
        // 2^61 items of 8 bytes is 2^64 bytes: a wrapping product would be 0
        // and accept the empty buffer.
        RequestCase{"ByteCountWrapsToZero",
                    {std::uint64_t{1} << 61},
                    {{0, std::uint64_t{1} << 61}},
                    K::F64,
                    0,
                    0,
                    ErrorKind::InvalidBufferSize,
                    "Unexpected buffer size 0 requested index [0..2305843009213693952] with dtype "
                    "f64 (required size: overflow)"},
        RequestCase{"ByteCountWrapsToBufferSize",
                    {(std::uint64_t{1} << 62) + 1},
                    {{0, (std::uint64_t{1} << 62) + 1}},
                    K::I32,
                    4,
                    0,
                    ErrorKind::InvalidBufferSize,
                    "Unexpected buffer size 4 requested index [0..4611686018427387905] with dtype "
                    "i32 (required size: overflow)"},
        RequestCase{"ItemCountOverflows",
                    {kMax, kMax},
                    {{0, kMax}, {0, kMax}},
                    K::U8,
                    1,
                    0,
                    ErrorKind::InvalidBufferSize,
                    "Unexpected buffer size 1 requested index [0..18446744073709551615, "
                    "0..18446744073709551615] with dtype u8 (required size: overflow)"},
        // An empty range anywhere makes the region empty, overflow or not.
        RequestCase{"HugeButEmpty",
                    {kMax, kMax, 5},
                    {{0, kMax}, {0, kMax}, {2, 2}},
                    K::F64,
                    0,
                    0,
                    kOk,
                    "",
                    0}),
    [](const auto& info) { return std::string(info.param.name); });

// Like RequestCase but with a bare item count in place of shape and region, so there is no index
// to refuse: only the size and the alignment can fail.
struct ElementwiseCase {
  std::uint64_t nitems = 0;
  K kind;
  std::size_t buffer_bytes;
  std::size_t misalign;
  ErrorKind kind_expected;
  std::string message;
};

// Separate from CheckReadRequest because the size message differs: it prints the number of items
// where the other prints the region.
class CheckElementwiseBuffer : public testing::TestWithParam<ElementwiseCase> {};

TEST_P(CheckElementwiseBuffer, ChecksSizeThenAlignment) {
  const auto& c = GetParam();
  // Sized for the largest case, 24 bytes at offset 2. No assertion guards the bound here, so a new
  // case must keep misalign plus buffer_bytes within 256.
  alignas(64) static std::byte storage[256];
  const std::span<const std::byte> out(storage + c.misalign, c.buffer_bytes);
  const Dtype dtype = Dtype::scalar(c.kind);
  if (c.message.empty()) {
    // There is no count to compare, so acceptance is simply the absence of an exception, as for 6
    // items of 4 bytes in 24 bytes.
    EXPECT_NO_THROW(nuv::storage::check_elementwise_buffer(c.nitems, dtype, out));
    return;
  }
  expect_error([&] { nuv::storage::check_elementwise_buffer(c.nitems, dtype, out); },
               c.kind_expected, c.message);
}

// No name generator is given, so the tests are numbered by position and inserting a case renumbers
// those after it. The kind in rows with an empty message is never compared. The last row asks for
// 2^61 items of 8 bytes, which is 2^64 bytes and would wrap to 0, the size of the buffer passed;
// the row with 0 items passes the same empty buffer and is accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckElementwiseBuffer,
    testing::Values(
        ElementwiseCase{6, K::F32, 24, 0, ErrorKind::InvalidBufferSize, ""},
        ElementwiseCase{6, K::F32, 20, 0, ErrorKind::InvalidBufferSize,
                        "Unexpected buffer size 20 requested 6 nitems with dtype f32 (required "
                        "size: 24)"},
        ElementwiseCase{6, K::F32, 24, 2, ErrorKind::InvalidArgument,
                        "Buffer pointer is not aligned to required alignment 4 for dtype f32"},
        ElementwiseCase{0, K::F64, 0, 0, ErrorKind::InvalidBufferSize, ""},
        ElementwiseCase{std::uint64_t{1} << 61, K::F64, 0, 0, ErrorKind::InvalidBufferSize,
                        "Unexpected buffer size 0 requested 2305843009213693952 nitems with dtype "
                        "f64 (required size: overflow)"}));

// A dtype with an inner shape counts as one item per array element, and the size check has to use
// its full item size rather than that of its scalar.
TEST(StorageCore, MessagesPrintNonPlainDtypesInDebugForm) {
  Dtype pair = Dtype::scalar(K::F32);
  // Each item now holds two f32: the item size grows from 4 to 8 bytes while the alignment stays
  // 4, as the expected text below shows.
  pair.set_shape(std::vector<std::uint16_t>{2});
  const std::uint64_t shape[] = {5};
  const IndexRange region[] = {{1, 4}};
  // Exactly the three items of 1..4 at 8 bytes each; the alignment of 8 more than covers the 4
  // required.
  alignas(8) std::byte storage[24];
  EXPECT_EQ(nuv::storage::check_read_request(region, shape, pair, storage), 3u);
  try {
    // Keeps the start of the buffer and cuts it to two items, so the size is the only fault.
    nuv::storage::check_read_request(region, shape, pair, std::span(storage).first(16));
    // Reached only if the short buffer was accepted. FAIL records the failure and returns without
    // throwing, so the handler below does not see it.
    FAIL() << "accepted";
  } catch (const nuv::Error& e) {
    EXPECT_STREQ(e.what(),
                 "Unexpected buffer size 16 requested index [1..4] with dtype Dtype::Scalar { "
                 "scalar: F32, shape: [2], itemsize: 8, alignment: 4 } (required size: 24)");
  }
}

TEST(StorageCore, RangeAndRegionText) {
  using nuv::storage::region_text;
  // Ranges are half-open: 2..5 covers the indices 2, 3 and 4.
  EXPECT_EQ(nuv::storage::range_text({2, 5}), "2..5");
  const IndexRange region[] = {{0, 2}, {0, 3}};
  EXPECT_EQ(region_text(region), "[0..2, 0..3]");
  // A region without dimensions prints as bare brackets, the form the zero-dimensional cases above
  // expect in their messages.
  EXPECT_EQ(region_text({}), "[]");
}

TEST(StorageCore, RegionNitemsAndFullRegion) {
  const IndexRange region[] = {{1, 3}, {2, 5}};
  // The product of the lengths: (3 - 1) * (5 - 2) = 6.
  EXPECT_EQ(nuv::storage::region_nitems(region), 6u);
  // An empty product is 1, not 0: a zero-dimensional array holds one item. This agrees with the
  // ZeroDim case above.
  EXPECT_EQ(nuv::storage::region_nitems({}), 1u);
  // The zero extent in the middle must survive as the range 0..0 and bring the item count to 0
  // despite the 10 and the 4 around it.
  const std::uint64_t shape[] = {10, 0, 4};
  const auto full = nuv::storage::full_region(shape);
  EXPECT_EQ(nuv::storage::region_text(full.span()), "[0..10, 0..0, 0..4]");
  EXPECT_EQ(nuv::storage::region_nitems(full.span()), 0u);
}

TEST(StorageCore, ContiguousStrides) {
  const std::uint64_t extents[] = {2, 3, 4};
  // Strides are in bytes and built from the last axis back: 8 for one item, 4 * 8 = 32 for a row,
  // 3 * 32 = 96 for a plane. The first extent, 2, does not enter into them.
  EXPECT_EQ(nuv::storage::contiguous_strides(extents, 8), (nuv::DimDyn{96, 32, 8}));
  // No axes means no strides, not a single stride of the item size.
  EXPECT_TRUE(nuv::storage::contiguous_strides({}, 8).empty());
}

}  // namespace
