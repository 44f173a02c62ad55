// ArrayVec and DimDyn: debug text, insertion, capacity contracts, shape counts.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "error_fixtures.hpp"
#include "nuv/shape/dimension.hpp"
#include "nuv/util/arrayvec.hpp"

using nuv::ArrayVec;
using nuv::DimDyn;
using nuv::test::expect_error;

// Items print as unsigned decimals at full width: the last value is 2^64 - 1, which a signed
// conversion would show as -1.
TEST(ArrayVec, DebugTextIsABracketedList) {
  EXPECT_EQ(nuv::debug_list(DimDyn{2, 3}), "[2, 3]");
  EXPECT_EQ(nuv::debug_list(DimDyn{}), "[]");
  EXPECT_EQ(nuv::debug_list(DimDyn{7}), "[7]");
  EXPECT_EQ(nuv::shape_text(DimDyn{10, 4}), "[10, 4]");
  EXPECT_EQ(nuv::shape_text(DimDyn{}), "[]");
  EXPECT_EQ(nuv::debug_list(ArrayVec<std::uint16_t, 4>{65535, 0}), "[65535, 0]");
  EXPECT_EQ(nuv::debug_list(DimDyn{18446744073709551615ull}), "[18446744073709551615]");
}

struct InsertCase {
  std::vector<std::uint64_t> before;
  // Position counted in `before`; an index equal to its size appends.
  std::size_t index;
  std::uint64_t value;
  std::vector<std::uint64_t> after;
};

class ArrayVecInsert : public testing::TestWithParam<InsertCase> {};

TEST_P(ArrayVecInsert, ShiftsTheTailUp) {
  const auto& c = GetParam();
  DimDyn v(std::span<const std::uint64_t>(c.before));
  v.insert(c.index, c.value);
  EXPECT_EQ(std::vector<std::uint64_t>(v.begin(), v.end()), c.after);
  EXPECT_EQ(v.size(), c.after.size());
}

// Covers the empty vector, the front, the middle and the end. The last case grows seven items to
// eight, the full capacity, moving 5, 6 and 7 up one slot.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArrayVecInsert,
    testing::Values(InsertCase{{}, 0, 5, {5}}, InsertCase{{1, 2, 3}, 0, 9, {9, 1, 2, 3}},
                    InsertCase{{1, 2, 3}, 1, 9, {1, 9, 2, 3}},
                    InsertCase{{1, 2, 3}, 3, 9, {1, 2, 3, 9}},
                    InsertCase{{1, 2, 3, 4, 5, 6, 7}, 4, 0, {1, 2, 3, 4, 0, 5, 6, 7}}));

TEST(ArrayVec, CopyIsIndependent) {
  DimDyn a{1, 2, 3};
  DimDyn b = a;
  // Changes both an item and the length through b, so shared storage or a shared size would show
  // up in a.
  b[0] = 10;
  b.push_back(4);
  EXPECT_EQ(a, (DimDyn{1, 2, 3}));
  EXPECT_EQ(b, (DimDyn{10, 2, 3, 4}));
  EXPECT_FALSE(a == b);
}

TEST(ArrayVec, EqualityComparesOnlyItemsInUse) {
  DimDyn a{1, 2, 3};
  a.pop_back();
  EXPECT_EQ(a, (DimDyn{1, 2}));
  // The extra zero still counts, because the lengths differ.
  EXPECT_FALSE((DimDyn{1, 2}) == (DimDyn{1, 2, 0}));
}

TEST(ArrayVec, ResizeFillsNewSlots) {
  DimDyn a{4, 4, 4};
  // Shrinking first means the old 4s must not come back: {4, 4, 4} becomes {4}, then {4, 7, 7}.
  a.resize(1);
  a.resize(3, 7);
  EXPECT_EQ(a, (DimDyn{4, 7, 7}));
}

TEST(DimDyn, EightExtentsFit) {
  const std::vector<std::uint64_t> eight{1, 2, 3, 4, 5, 6, 7, 8};
  DimDyn d = nuv::make_dim(eight);
  EXPECT_EQ(d.size(), nuv::NDIM_MAX);
  EXPECT_EQ(std::vector<std::uint64_t>(d.begin(), d.end()), eight);
  // The limit is inclusive: 8 passes and 9 throws.
  EXPECT_NO_THROW(nuv::check_ndim(8));
}

TEST(DimDyn, CheckNdimRefusesNineWithTooManyDimensions) {
  expect_error([&] { nuv::check_ndim(9); }, nuv::ErrorKind::TooManyDimensions,
               "Too many dimensions: 9 (max=8)");
}

// The bodies sit in functions because the commas of a braced list would split the arguments of
// EXPECT_DEATH.
void push_past_capacity() {
  ArrayVec<std::uint16_t, 4> v{1, 2, 3, 4};
  v.push_back(5);
}

void insert_past_length() {
  DimDyn v{1, 2};
  // Index 2 would append to two items, so 3 is the first index refused.
  v.insert(3, 0);
}

void insert_into_full() {
  DimDyn v{1, 2, 3, 4, 5, 6, 7, 8};
  // Index 0 is in range, so only the capacity check can fail here.
  v.insert(0, 0);
}

void pop_empty() {
  DimDyn v;
  v.pop_back();
}

TEST(ArrayVecDeathTest, CapacityContracts) {
  const std::vector<std::uint64_t> nine{1, 2, 3, 4, 5, 6, 7, 8, 9};
  // The expected text is a regular expression matched against the dying process's stderr, hence
  // the escaped parentheses.
  EXPECT_DEATH(nuv::make_dim(nine), "cannot create DimDyn with ndim 9: exceeds NDIM_MAX \\(8\\)");
  EXPECT_DEATH(push_past_capacity(), "ArrayVec: capacity exceeded in extend/from_iter");
  EXPECT_DEATH(insert_past_length(),
               "ArrayVec::insert: index 3 is out of bounds in vector of length 2");
  EXPECT_DEATH(insert_into_full(), "assertion failed: len < self.capacity\\(\\)");
  EXPECT_DEATH(pop_empty(), "ArrayVec::pop_back: vector is empty");
}
