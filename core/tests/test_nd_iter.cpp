// NdIter: row-major order, running offsets, empty and 0-d boxes.
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "nuv/shape/iter/nd.hpp"

using nuv::NdIter;
using nuv::NdIterStridesOffset;

namespace {

using Index = std::vector<std::uint64_t>;

// Drains an iterator over the half-open box from begin to end. Each index is copied out so that it
// stays usable after next() moves on, and one more next() past the end must still return false.
std::vector<Index> walk(const Index& begin, const Index& end) {
  std::vector<Index> out;
  NdIter it(begin, end);
  while (it.next())
    out.emplace_back(it.index().begin(), it.index().end());
  EXPECT_FALSE(it.next());  // stays exhausted
  return out;
}

TEST(NdIter, YieldsRowMajorLastAxisFastest) {
  EXPECT_EQ(walk({1, 2}, {3, 4}), (std::vector<Index>{{1, 2}, {1, 3}, {2, 2}, {2, 3}}));
  EXPECT_EQ(walk({0, 0, 0}, {2, 1, 2}),
            (std::vector<Index>{{0, 0, 0}, {0, 0, 1}, {1, 0, 0}, {1, 0, 1}}));
  EXPECT_EQ(walk({5}, {8}), (std::vector<Index>{{5}, {6}, {7}}));
}

TEST(NdIter, StridesOffsetTracksTheIndex) {
  // Offsets count from the first index of the box, not from the origin: (1, 2) gives 100 and (2,
  // 3) gives 100 + 10 + 1 = 111.
  const Index begin{1, 2}, end{3, 4}, strides{10, 1};
  NdIter it(begin, end);
  NdIterStridesOffset offset(strides, 100);
  std::vector<std::uint64_t> seen;
  while (it.next()) {
    offset.update(it);
    seen.push_back(offset.offset());
  }
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{100, 101, 110, 111}));
}

TEST(NdIter, EmptyBoxYieldsNothing) {
  EXPECT_TRUE(walk({0, 3}, {4, 3}).empty());
  EXPECT_TRUE(walk({2}, {2}).empty());
  // A zero extent makes the box empty however large the other extents are.
  const std::uint64_t big = std::uint64_t{1} << 62;
  // The first two extents multiply to 2^124, far past 64 bits, so the zero extent has to decide
  // the count before an overflow can.
  EXPECT_TRUE(walk({0, 0, 0}, {big, big, 0}).empty());
  EXPECT_EQ(NdIter(Index{0, 0, 0}, Index{big, big, 0}).count(), 0u);
}

TEST(NdIter, ZeroAxesYieldOneEmptyIndex) {
  // A product over no axes is 1, so the box holds a single index without entries.
  EXPECT_EQ(walk({}, {}), (std::vector<Index>{Index{}}));
  NdIter it(Index{}, Index{});
  NdIterStridesOffset offset(Index{}, 42);
  ASSERT_TRUE(it.next());
  offset.update(it);
  EXPECT_EQ(offset.offset(), 42u);
  EXPECT_FALSE(it.next());
}

TEST(NdIter, ProgressAndMovedAxes) {
  NdIter it(Index{0, 0}, Index{2, 2});
  EXPECT_EQ(it.count(), 4u);
  EXPECT_FALSE(it.is_in_progress());  // not started
  std::vector<int> moved;
  std::vector<bool> in_progress;
  while (it.next()) {
    moved.push_back(it.moved_axis());
    in_progress.push_back(it.is_in_progress());
  }
  // The first step moves nothing and reports -1. The third carries from (0, 1) to (1, 0) and
  // reports axis 0, the outermost axis that changed.
  EXPECT_EQ(moved, (std::vector<int>{-1, 1, 0, 1}));
  // The flag is already false while the last index is current: it says whether more indices
  // follow.
  EXPECT_EQ(in_progress, (std::vector<bool>{true, true, true, false}));
  EXPECT_FALSE(it.is_in_progress());
}

// Offsets follow start + sum((index - begin) * stride) with wrapping
// arithmetic, for random boxes and strides (including ones that wrap).
TEST(NdIter, RandomBoxesKeepOffsetsExact) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 200; ++round) {
    const std::size_t n = rng() % 6;
    Index begin(n), end(n), strides(n);
    for (std::size_t k = 0; k < n; ++k) {
      begin[k] = rng() % 5;
      // Extents run from 0 to 3, so some boxes are empty and take no step.
      end[k] = begin[k] + rng() % 4;
      strides[k] = (rng() % 3 == 0) ? rng() : rng() % 1000;
    }
    const std::uint64_t start = rng();
    NdIter it(begin, end);
    NdIterStridesOffset offset(strides, start);
    std::uint64_t steps = 0;
    Index previous;
    while (it.next()) {
      offset.update(it);
      const auto& index = it.index();
      std::uint64_t want = start;
      for (std::size_t k = 0; k < n; ++k)
        want += (index[k] - begin[k]) * strides[k];
      ASSERT_EQ(offset.offset(), want);
      Index current(index.begin(), index.end());
      if (steps > 0) {
        ASSERT_LT(previous, current);  // strictly row-major increasing
      }
      previous = current;
      ++steps;
    }
    EXPECT_EQ(steps, it.count());
  }
}

TEST(NdIterDeathTest, Contracts) {
  EXPECT_DEATH(NdIter(Index{0, 0}, Index{1}), "NdIter");
  EXPECT_DEATH(NdIter(Index{3}, Index{2}), "NdIter");
  const std::uint64_t big = std::uint64_t{1} << 32;
  // 2^32 * 2^32 is 2^64, one past the largest 64-bit count. The backslashes keep the parentheses
  // literal in the regular expression.
  EXPECT_DEATH(NdIter(Index{0, 0}, Index{big, big}), "assertion failed: self.is_in_progress\\(\\)");
  // The offset is built from one stride without being told the number of axes, so the mismatch can
  // show only once update() meets the two-axis iterator.
  EXPECT_DEATH(
      {
        NdIter it(Index{0, 0}, Index{2, 2});
        NdIterStridesOffset offset(Index{1}, 0);
        while (it.next())
          offset.update(it);
      },
      "NdIter");
}

}  // namespace
