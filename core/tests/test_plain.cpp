// Plain strided views: construction checks, strided reads (C, Fortran,
// broadcast, 0-d), reads that see later writes to the memory, and the
// regions whose items typed reads take where they lie.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error_fixtures.hpp"
#include "nuv/ops/shape_ops/broadcast.hpp"
#include "nuv/ops/shape_ops/flip.hpp"
#include "nuv/ops/shape_ops/insert_axis.hpp"
#include "nuv/ops/shape_ops/permute_axes.hpp"
#include "nuv/ops/shape_ops/slice.hpp"
#include "nuv/storage/plain.hpp"
#include "nuv/storage/read_data.hpp"
#include "storage_fixtures.hpp"

using namespace nuv;
using namespace nuv::storage;
using nuv::test::expect_error;
using nuv::test::TestBuffer;

namespace {

struct Memory {
  // The alignment of 128 fixes the start address modulo 8, so a case's data_offset alone decides
  // whether the data pointer is aligned: offset 4 gives an address that is 4 mod 8.
  alignas(128) std::byte bytes[512] = {};
};

// One constructor call and its expected outcome. The shape and strides are separate vectors so
// that a case can give them different lengths.
struct PlainCtorCase {
  std::string name;
  std::vector<std::uint64_t> shape;
  std::vector<std::uint64_t> strides;
  // Counted in bytes from the start of Memory, so odd values produce misaligned pointers.
  std::uint64_t data_offset;
  DtypeScalarKind kind;
  // Read only when message is not empty; the accepted cases fill it with InvalidArgument as a
  // placeholder.
  ErrorKind error_kind;
  std::string message;  // empty: the view is accepted
};

class PlainConstruction : public ::testing::TestWithParam<PlainCtorCase> {};

TEST_P(PlainConstruction, ChecksInOrderAndReleasesOwnerOnFailure) {
  const auto& c = GetParam();
  auto memory = std::make_shared<Memory>();
  // A weak pointer observes the memory without keeping it alive, so it expires as soon as the last
  // owner lets go.
  std::weak_ptr<Memory> watch = memory;
  // Must be computed before the move below, which leaves memory null.
  const std::byte* data = memory->bytes + c.data_offset;
  std::shared_ptr<const void> owner = std::move(memory);
  if (c.message.empty()) {
    // The owner is moved in, so the test keeps no strong reference of its own and the memory can
    // only still be alive through the view.
    Plain view(std::move(owner), data, c.shape, c.strides, Dtype::scalar(c.kind));
    EXPECT_EQ(view.data(), data);
    EXPECT_FALSE(watch.expired());
    return;
  }
  // The lambda captures owner by reference and moves it into the constructor call. Once the
  // exception has unwound, a surviving reference would mean that the failed construction left one
  // behind.
  expect_error(
      [&] { Plain view(std::move(owner), data, c.shape, c.strides, Dtype::scalar(c.kind)); },
      c.error_kind, c.message);
  EXPECT_TRUE(watch.expired()) << "a failed view must drop its owner";
}

// Serves as both shape and strides. A stride of 1 is also misaligned for F64, so the nine_axes
// case shows that the axis count is reported ahead of alignment too.
const std::vector<std::uint64_t> k9(9, 1);

// The rejected cases pin the order axis count, strides length, alignment. The data pointer and
// every stride must be multiples of the scalar's alignment, not its size: ComplexF32 items take 8
// bytes but are accepted at offset 4. In stride_12_f64 the pointer is fine and only the stride
// fails, as 12 mod 8 is 4. A stride of 0 passes as a multiple of any alignment, U8 takes any
// address, and eight axes is the largest count allowed.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlainConstruction,
    ::testing::Values(
        PlainCtorCase{"nine_axes", k9, k9, 0, DtypeScalarKind::F64, ErrorKind::TooManyDimensions,
                      "Too many dimensions: 9 (max=8)"},
        // The axis count is checked before the strides are looked at.
        PlainCtorCase{"nine_axes_two_strides",
                      k9,
                      {8, 8},
                      0,
                      DtypeScalarKind::F64,
                      ErrorKind::TooManyDimensions,
                      "Too many dimensions: 9 (max=8)"},
        PlainCtorCase{"strides_length",
                      {2, 3},
                      {24, 8, 8},
                      0,
                      DtypeScalarKind::F64,
                      ErrorKind::InvalidArgument,
                      "Strides length 3 does not match number of dimensions 2"},
        // Strides length before alignment: a misaligned pointer is not reported.
        PlainCtorCase{"strides_length_before_alignment",
                      {2},
                      {},
                      1,
                      DtypeScalarKind::F64,
                      ErrorKind::InvalidArgument,
                      "Strides length 0 does not match number of dimensions 1"},
        PlainCtorCase{"odd_data_f64",
                      {4},
                      {8},
                      1,
                      DtypeScalarKind::F64,
                      ErrorKind::InvalidArgument,
                      "Data pointer or strides are not aligned to required alignment 8"},
        PlainCtorCase{"data_4_mod_8_f64",
                      {4},
                      {8},
                      4,
                      DtypeScalarKind::F64,
                      ErrorKind::InvalidArgument,
                      "Data pointer or strides are not aligned to required alignment 8"},
        PlainCtorCase{"stride_12_f64",
                      {2, 2},
                      {12, 8},
                      0,
                      DtypeScalarKind::F64,
                      ErrorKind::InvalidArgument,
                      "Data pointer or strides are not aligned to required alignment 8"},
        PlainCtorCase{"complex_f32_aligned_to_4",
                      {2},
                      {8},
                      4,
                      DtypeScalarKind::ComplexF32,
                      ErrorKind::InvalidArgument,
                      ""},
        PlainCtorCase{"u8_any_address_and_stride",
                      {3, 5},
                      {7, 1},
                      3,
                      DtypeScalarKind::U8,
                      ErrorKind::InvalidArgument,
                      ""},
        PlainCtorCase{
            "zero_stride", {3, 4}, {0, 8}, 0, DtypeScalarKind::F64, ErrorKind::InvalidArgument, ""},
        PlainCtorCase{"zero_d", {}, {}, 8, DtypeScalarKind::F64, ErrorKind::InvalidArgument, ""},
        PlainCtorCase{"eight_axes", std::vector<std::uint64_t>(8, 1),
                      std::vector<std::uint64_t>(8, 8), 0, DtypeScalarKind::F64,
                      ErrorKind::InvalidArgument, ""}),
    [](const auto& info) { return info.param.name; });

// With no axes the item count is the empty product, 1, so an empty region still asks for one
// 8-byte double.
TEST(PlainRead, ZeroDimensionalCopiesOneItem) {
  const std::vector<double> values = {2.5};
  auto view = test::plain_from(values, std::span<const std::uint64_t>{});
  ReadContext ctx;
  TestBuffer out(8);
  view.read_data({}, out.span(), ctx);
  EXPECT_EQ(out.as<double>(), values);
}

TEST(PlainRead, RowsOfCContiguousInt32) {
  const std::uint64_t shape[] = {4, 5};
  const auto values = test::iota_values<std::int32_t>(shape);
  auto view = test::plain_from(values, shape);
  ReadContext ctx;
  // Rows 1 and 2 in full: 2 * 5 items of 4 bytes fill the 40-byte buffer, and they are items 5 to
  // 14 of the 20, hence the 5 trimmed from each end below.
  const IndexRange region[] = {{1, 3}, {0, 5}};
  TestBuffer out(40);
  view.read_data(region, out.span(), ctx);
  EXPECT_EQ(out.as<std::int32_t>(),
            std::vector<std::int32_t>(values.begin() + 5, values.end() - 5));
}

TEST(PlainRead, ZeroStrideRepeatsAlongTheAxis) {
  alignas(8) static const double row[] = {1, 2, 3, 4};
  const std::uint64_t shape[] = {3, 4};
  // Stepping along axis 0 moves 0 bytes, so all three rows read the same four doubles and the
  // memory needs to hold only one row.
  const std::uint64_t strides[] = {0, 8};
  // The owner may be null here because the static array outlives the view.
  Plain view(nullptr, reinterpret_cast<const std::byte*>(row), shape, strides,
             Dtype::scalar(DtypeScalarKind::F64));
  ReadContext ctx;
  // Columns 1 and 2 hold 2 and 3, and the three rows repeat that pair.
  const IndexRange region[] = {{0, 3}, {1, 3}};
  TestBuffer out(6 * 8);
  view.read_data(region, out.span(), ctx);
  EXPECT_EQ(out.as<double>(), (std::vector<double>{2, 3, 2, 3, 2, 3}));
}

// Column-major memory: element (i, j) of a (3, 4) view lies at i + 3 j.
TEST(PlainRead, FortranOrderEveryRegion) {
  alignas(4) static std::int32_t column_major[12];
  // Each value spells its own index: element (2, 3) is stored at 2 + 3 * 3 = 11 and holds 23, so a
  // wrong stride shows up as a wrong digit.
  for (int j = 0; j < 4; ++j) {
    for (int i = 0; i < 3; ++i)
      column_major[i + 3 * j] = 10 * i + j;
  }
  const std::uint64_t shape[] = {3, 4};
  // In bytes: the next row is one int32 away, the next column three.
  const std::uint64_t strides[] = {4, 12};
  Plain view(nullptr, reinterpret_cast<const std::byte*>(column_major), shape, strides,
             Dtype::scalar(DtypeScalarKind::I32));
  ReadContext ctx;
  // The bounds run up to and including the extents, and a range may start where it ends, so the
  // 150 regions include empty ones at every position, even past the last row or column.
  for (std::uint64_t i0 = 0; i0 <= 3; ++i0) {
    for (std::uint64_t i1 = i0; i1 <= 3; ++i1) {
      for (std::uint64_t j0 = 0; j0 <= 4; ++j0) {
        for (std::uint64_t j1 = j0; j1 <= 4; ++j1) {
          const IndexRange region[] = {{i0, i1}, {j0, j1}};
          TestBuffer out((i1 - i0) * (j1 - j0) * 4);
          view.read_data(region, out.span(), ctx);
          std::vector<std::int32_t> expected;
          // The output is row-major whatever the memory order, so j varies fastest here although i
          // does in memory.
          for (auto i = i0; i < i1; ++i) {
            for (auto j = j0; j < j1; ++j)
              expected.push_back(static_cast<std::int32_t>(10 * i + j));
          }
          EXPECT_EQ(out.as<std::int32_t>(), expected) << i0 << i1 << j0 << j1;
        }
      }
    }
  }
}

TEST(PlainRead, EmptyRegionAtTheEndCopiesNothing) {
  const std::uint64_t shape[] = {4, 5};
  auto view = test::plain_from(test::iota_values<std::int32_t>(shape), shape);
  ReadContext ctx;
  // Both ranges start at the extent itself, which is a valid position for an empty range.
  const IndexRange region[] = {{4, 4}, {5, 5}};
  // An empty buffer right before bytes a stray copy would overwrite.
  std::array<std::byte, 16> guard;
  guard.fill(std::byte{0xAB});
  // The span has length zero but a real address, so a copy that ignored the empty region would
  // land in the guard bytes.
  view.read_data(region, std::span<std::byte>(guard.data(), 0), ctx);
  for (std::byte b : guard)
    EXPECT_EQ(b, std::byte{0xAB});
}

TEST(PlainRead, SeesWritesMadeAfterConstruction) {
  auto memory = std::make_shared<std::vector<double>>(6, 0.0);
  const std::uint64_t shape[] = {2, 3};
  const std::uint64_t strides[] = {24, 8};
  // The view shares ownership of the vector while the test keeps its own pointer for writing to it
  // later. The vector must not be resized, as the view holds the raw data address.
  auto view = make_any<Plain>(memory, reinterpret_cast<const std::byte*>(memory->data()), shape,
                              strides, Dtype::scalar(DtypeScalarKind::F64));
  ReadContext ctx;
  const IndexRange region[] = {{1, 2}, {0, 3}};
  TestBuffer first(24);
  view.read_data(region, first.span(), ctx);
  EXPECT_EQ(first.as<double>(), (std::vector<double>{0, 0, 0}));
  (*memory)[4] = 7.5;
  // A fresh buffer shows that the new value comes from the second read. Element (1, 1) lies at
  // byte 24 + 8 = 32, which is item 4, the middle of the row read.
  TestBuffer second(24);
  view.read_data(region, second.span(), ctx);
  EXPECT_EQ(second.as<double>(), (std::vector<double>{0, 7.5, 0}));
}

TEST(PlainRead, RequestErrorsWriteNothing) {
  const std::uint64_t shape[] = {10, 4};
  auto view = test::plain_from(test::iota_values<float>(shape), shape);
  ReadContext ctx;
  // Both ranges are wrong, the second one also reversed; the error expected below names dimension
  // 0, the first bad one.
  const IndexRange bad[] = {{0, 11}, {9, 3}};
  TestBuffer out(11 * 4 * 4);
  expect_error([&] { view.read_data(bad, out.span(), ctx); }, ErrorKind::InvalidIndex,
               "Index range 0..11 out of bounds for shape [10, 4] at dimension 0");
  // Compares with zero bytes, the state of the buffer before the read, so any nonzero byte copied
  // before the error was raised would fail the test.
  EXPECT_EQ(out.bytes(), std::vector<std::byte>(11 * 4 * 4));
}

TEST(PlainRead, StructElementsAreCopiedWhole) {
  // A packed struct {a: u8 at 0, b: i16 at 1}, 3 bytes per element.
  std::vector<DtypeField> fields;
  fields.push_back({"a", 0, Dtype::scalar(DtypeScalarKind::U8)});
  fields.push_back({"b", 1, Dtype::scalar(DtypeScalarKind::I16)});
  // Alignment 1 suits the packed layout: b sits at an odd offset, and steps of 3 bytes between
  // elements would not fit an i16 alignment of 2.
  const Dtype dtype = Dtype::new_struct(std::move(fields), {}, 3, Alignment::of(1));
  std::vector<std::uint8_t> bytes(3 * 6);
  // Each byte holds its own offset, so the expected values below can be read as addresses.
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(i);
  const std::uint64_t shape[] = {2, 3};
  auto view = test::plain_from(bytes, shape, dtype);
  ReadContext ctx;
  // The last column: elements 2 and 5, at bytes 6 to 8 and 15 to 17. They are not adjacent, so
  // each must be copied separately with all 3 of its bytes.
  const IndexRange region[] = {{0, 2}, {2, 3}};
  TestBuffer out(6);
  view.read_data(region, out.span(), ctx);
  EXPECT_EQ(out.as<std::uint8_t>(), (std::vector<std::uint8_t>{6, 7, 8, 15, 16, 17}));
}

// A node over a (3, 4, 5) float array in memory, a region of it, and where
// a read takes that region's items in memory: from that many items past the
// array's first, or -1 where it copies them (runs out of order).
struct InMemoryCase {
  std::string name;
  // Builds the node under test on top of the plain array.
  std::function<ArrayStorageAny(ArrayStorageAny)> over;
  std::vector<IndexRange> region;
  std::int64_t first;
  // False for a region the typed read must refuse by throwing; first is then -1 as well.
  bool in_bounds = true;
};

class ItemsInMemory : public ::testing::TestWithParam<InMemoryCase> {};

TEST_P(ItemsInMemory, FindsRowMajorRunsAndTypedReadsMatch) {
  const auto& c = GetParam();
  const std::uint64_t shape[] = {3, 4, 5};
  const std::vector<float> values = test::iota_values<float>(shape);
  const ArrayStorageAny plain = test::plain_from(values, shape);
  const ArrayStorageAny node = c.over(plain);
  // Taken from the plain array rather than the wrapping node, so the pointer comparison below
  // proves that the items are found in the original memory.
  const auto* base = static_cast<const Plain&>(*plain.node()).data();
  ReadContext ctx;
  // For an out-of-bounds region this is expected to come back empty, not to throw; the error comes
  // from the typed read.
  const std::optional<InMemory> in = items_in_memory(node, c.region, ctx);
  if (c.first < 0) {
    EXPECT_FALSE(in);
  } else {
    ASSERT_TRUE(in);
    // The address is in bytes, so the item offset is scaled by the item size.
    EXPECT_EQ(in->first, base + c.first * sizeof(float));
  }
  // Leaves before the comparison, since such a region has no contents to compare.
  if (!c.in_bounds) {
    EXPECT_THROW(read_data_typed<float>(node, c.region, ctx), Error);
    return;
  }
  // In place or copied, a typed read hands out what read_data writes.
  TestBuffer expected(region_nitems(c.region) * sizeof(float));
  node.read_data(c.region, expected.span(), ctx);
  auto reader = read_data_typed<float>(node, c.region, ctx);
  std::vector<float> got;
  // Drains the reader item by item, so the number of items is checked along with their values.
  while (reader.remaining() > 0)
    got.push_back(reader.next());
  EXPECT_EQ(got, expected.as<float>());
}

using ops::shape_ops::Broadcast;
using ops::shape_ops::DimSlice;
using ops::shape_ops::Flip;
using ops::shape_ops::InsertAxis;
using ops::shape_ops::PermuteAxes;
using ops::shape_ops::Slice;
using U64s = std::vector<std::uint64_t>;

ArrayStorageAny itself(ArrayStorageAny a) { return a; }
// The new leading axis gives (1, 3, 4, 5), which broadcasting then repeats to length 2.
ArrayStorageAny spread(ArrayStorageAny a) {
  return make_any<Broadcast>(make_any<InsertAxis>(std::move(a), 0), U64s{2, 3, 4, 5});
}
// The shape becomes (4, 3, 5), and position (i, j, k) reads (j, i, k) of the array. The last axis
// stays in place, so rows remain runs in memory.
ArrayStorageAny swapped(ArrayStorageAny a) {
  return make_any<PermuteAxes>(std::move(a), U64s{1, 0, 2});
}
// The shape becomes (3, 5, 4); a step along the last axis now skips a whole row of 5 items.
ArrayStorageAny swapped_inner(ArrayStorageAny a) {
  return make_any<PermuteAxes>(std::move(a), U64s{0, 2, 1});
}
// Reverses the last axis: position k reads item 4 - k.
ArrayStorageAny flipped(ArrayStorageAny a) { return make_any<Flip>(std::move(a), U64s{2}); }
// Keeps rows 1 and 2 of each plane, giving shape (3, 2, 5); the empty slices take their axes
// whole.
ArrayStorageAny rows_1_3(ArrayStorageAny a) {
  const std::vector<DimSlice> s = {{}, {1, 3, 1}, {}};
  return make_any<Slice>(std::move(a), s);
}

// Item (i, j, k) of the array is number 20 * i + 5 * j + k. Only the last axis has to run forward
// through adjacent items; outer axes may jump or repeat, so columns_cut and
// broadcast_across_copies are still taken in place. In transposed_row, position (2, 1, 0) reads
// (1, 2, 0), item 20 + 10 = 30. A flipped row runs backwards and is copied, but a single item has
// no direction: flipped_item at k = 1 is simply item 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, ItemsInMemory,
    ::testing::Values(
        InMemoryCase{"whole", itself, {{0, 3}, {0, 4}, {0, 5}}, 0},
        InMemoryCase{"whole_planes", itself, {{1, 3}, {0, 4}, {0, 5}}, 20},
        InMemoryCase{"part_of_a_row", itself, {{2, 3}, {1, 2}, {1, 4}}, 46},
        InMemoryCase{"rows_of_one_plane", itself, {{1, 2}, {1, 3}, {0, 5}}, 25},
        InMemoryCase{"columns_cut", itself, {{0, 3}, {0, 4}, {1, 3}}, 1},
        InMemoryCase{"out_of_bounds", itself, {{0, 4}, {0, 4}, {0, 5}}, -1, false},
        InMemoryCase{"broadcast_at_one_position", spread, {{1, 2}, {0, 3}, {0, 4}, {0, 5}}, 0},
        InMemoryCase{"broadcast_across_copies", spread, {{0, 2}, {1, 3}, {0, 4}, {2, 5}}, 22},
        InMemoryCase{"transposed_row", swapped, {{2, 3}, {1, 2}, {0, 5}}, 30},
        InMemoryCase{"transposed_rows", swapped, {{2, 3}, {0, 2}, {0, 5}}, 10},
        InMemoryCase{"inner_axis_transposed", swapped_inner, {{0, 1}, {0, 2}, {0, 2}}, -1},
        InMemoryCase{"flipped_row", flipped, {{0, 1}, {0, 1}, {0, 5}}, -1},
        InMemoryCase{"flipped_item", flipped, {{0, 1}, {0, 1}, {1, 2}}, 3},
        InMemoryCase{"sliced_rows_of_a_plane", rows_1_3, {{2, 3}, {0, 2}, {0, 5}}, 45},
        InMemoryCase{"sliced_rows_of_planes", rows_1_3, {{0, 2}, {0, 2}, {0, 5}}, 5},
        InMemoryCase{"one_item", swapped, {{3, 4}, {2, 3}, {4, 5}}, 59}),
    [](const auto& info) { return info.param.name; });

}  // namespace
