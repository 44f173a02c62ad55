// nd_copy: run merging on the listed layouts, and agreement with an
// element-by-element reference over random shapes, strides and stride widths;
// the same for the reversing copies a flip makes.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nuv/shape/dimension.hpp"
#include "nuv/shape/nd_copy.hpp"
#include "nuv/shape/reverse_copy.hpp"

namespace {

using Strides = std::vector<std::uint64_t>;

using Flags = std::vector<bool>;

// Copies element by element, row-major, the way the box is defined; along
// each axis flagged in `reversed`, index i lands at extent - 1 - i.
void reference_copy(const std::byte* src, std::byte* dst, const Strides& extents,
                    const Strides& src_strides, const Strides& dst_strides, std::uint64_t elem,
                    const Flags& reversed = {}) {
  const std::size_t n = extents.size();
  for (auto e : extents) {
    if (e == 0) return;
  }
  std::vector<std::uint64_t> index(n, 0);
  while (true) {
    std::uint64_t s = 0, d = 0;
    for (std::size_t k = 0; k < n; ++k) {
      s += index[k] * src_strides[k];
      const bool back = !reversed.empty() && reversed[k];
      d += (back ? extents[k] - 1 - index[k] : index[k]) * dst_strides[k];
    }
    std::memcpy(dst + d, src + s, elem);
    std::size_t k = n;
    while (k > 0 && ++index[k - 1] == extents[k - 1])
      index[--k] = 0;
    if (k == 0) return;
  }
}

// Bytes one past the furthest element the box addresses (0 for an empty box).
std::uint64_t span_bytes(const Strides& extents, const Strides& strides, std::uint64_t elem) {
  std::uint64_t last = 0;
  for (std::size_t k = 0; k < extents.size(); ++k) {
    if (extents[k] == 0) return 0;
    last += (extents[k] - 1) * strides[k];
  }
  return last + elem;
}

std::vector<std::byte> pattern(std::size_t n, unsigned seed) {
  std::vector<std::byte> v(std::max<std::size_t>(n, 1));
  for (std::size_t i = 0; i < v.size(); ++i)
    v[i] = std::byte((i * 131 + seed * 17 + 5) & 0xff);
  return v;
}

struct Layout {
  Strides extents, src_strides, dst_strides;
  std::uint64_t elem;
};

// Runs nd_copy and the reference on identical buffers and compares every
// destination byte, so writes outside the box are caught too.
void expect_matches_reference(const Layout& l) {
  const auto src = pattern(span_bytes(l.extents, l.src_strides, l.elem), 1);
  auto got = pattern(span_bytes(l.extents, l.dst_strides, l.elem), 2);
  auto want = got;
  nuv::nd_copy(src.data(), got.data(), l.extents, l.src_strides, l.dst_strides, l.elem);
  reference_copy(src.data(), want.data(), l.extents, l.src_strides, l.dst_strides, l.elem);
  EXPECT_EQ(got, want);
}

struct EdgeCase {
  const char* name;
  Layout layout;
  std::size_t merged_axes;
  std::uint64_t run_bytes;
};

class NdCopyEdges : public testing::TestWithParam<EdgeCase> {};

TEST_P(NdCopyEdges, MergesTrailingAxesAndCopiesTheBox) {
  const auto& c = GetParam();
  const auto& l = c.layout;
  const auto run =
      nuv::count_contiguous_trailing_axes(l.extents, l.src_strides, l.dst_strides, l.elem);
  EXPECT_EQ(run.axes, c.merged_axes);
  EXPECT_EQ(run.bytes, c.run_bytes);
  expect_matches_reference(l);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NdCopyEdges,
    testing::Values(
        EdgeCase{"ZeroDim", {{}, {}, {}, 4}, 0, 4},
        EdgeCase{"BothContiguous", {{2, 3}, {12, 4}, {12, 4}, 4}, 2, 24},
        EdgeCase{"PaddedSourceRows", {{2, 3}, {16, 4}, {12, 4}, 4}, 1, 12},
        EdgeCase{"ZeroStrideReplicatesRow", {{3, 2}, {0, 8}, {16, 8}, 8}, 1, 16},
        EdgeCase{"ExtentOneStopsTheCount", {{4, 1, 2}, {16, 32, 8}, {16, 16, 8}, 8}, 1, 16},
        EdgeCase{
            "ExtentOneWithMatchingStridesMerges", {{4, 1, 2}, {16, 16, 8}, {16, 16, 8}, 8}, 3, 64},
        EdgeCase{"OuterExtentZero", {{0, 3}, {16, 4}, {12, 4}, 4}, 1, 12},
        EdgeCase{"MergedExtentZero", {{2, 0}, {16, 4}, {12, 4}, 4}, 1, 0},
        EdgeCase{"AllMergedWithZero", {{0, 3}, {12, 4}, {12, 4}, 4}, 2, 0},
        EdgeCase{"FortranSource", {{2, 3}, {4, 8}, {12, 4}, 4}, 0, 4},
        EdgeCase{"FortranBoth", {{2, 3}, {4, 8}, {4, 8}, 4}, 0, 4},
        EdgeCase{"TransposedThreeAxes", {{2, 3, 4}, {4, 32, 8}, {48, 16, 4}, 4}, 0, 4},
        EdgeCase{"OnlyDestinationContiguous", {{2, 2}, {8, 0}, {8, 4}, 4}, 0, 4},
        EdgeCase{"OddElementSize", {{3, 5}, {20, 3}, {15, 3}, 3}, 1, 15},
        EdgeCase{"FourAxesTwoMerge", {{2, 2, 3, 2}, {200, 60, 16, 8}, {96, 48, 16, 8}, 8}, 2, 48}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NdCopy, PaddedRowsGoToTheRightPlaces) {
  // Source rows are 16 bytes apart, destination rows 12: two runs of 12 bytes.
  std::vector<std::byte> src(32);
  std::iota(reinterpret_cast<unsigned char*>(src.data()),
            reinterpret_cast<unsigned char*>(src.data()) + 32, 0);
  std::vector<std::byte> dst(24, std::byte{0xff});
  const Strides extents{2, 3}, ss{16, 4}, ds{12, 4};
  nuv::nd_copy(src.data(), dst.data(), extents, ss, ds, 4);
  EXPECT_EQ(std::memcmp(dst.data(), src.data(), 12), 0);
  EXPECT_EQ(std::memcmp(dst.data() + 12, src.data() + 16, 12), 0);
}

TEST(NdCopy, ZeroStrideReplicatesTheRow) {
  std::vector<std::byte> src = pattern(16, 3);
  std::vector<std::byte> dst(48);
  const Strides extents{3, 2}, ss{0, 8}, ds{16, 8};
  nuv::nd_copy(src.data(), dst.data(), extents, ss, ds, 8);
  for (int row = 0; row < 3; ++row) {
    EXPECT_EQ(std::memcmp(dst.data() + 16 * row, src.data(), 16), 0) << row;
  }
}

// Random layouts: axes stored in a random order, rows padded, source axes
// sometimes broadcast with stride 0.
Strides random_strides(std::mt19937& rng, const Strides& extents, std::uint64_t elem,
                       bool allow_zero) {
  const std::size_t n = extents.size();
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::uniform_int_distribution<int> coin(0, 9);
  if (coin(rng) < 6) std::shuffle(order.begin(), order.end(), rng);
  std::reverse(order.begin(), order.end());  // innermost first
  Strides strides(n);
  std::uint64_t next = elem;
  for (std::size_t axis : order) {
    if (allow_zero && coin(rng) == 0) {
      strides[axis] = 0;
      continue;
    }
    strides[axis] = next;
    next *= std::max<std::uint64_t>(extents[axis], 1);
    if (coin(rng) < 3) next += elem * (1 + coin(rng) % 3);
  }
  return strides;
}

std::vector<Layout> random_layouts() {
  std::mt19937 rng(20240611);
  std::vector<Layout> out;
  const std::uint64_t elems[] = {1, 2, 3, 4, 8, 16};
  for (int i = 0; i < 400; ++i) {
    std::uniform_int_distribution<std::size_t> ndim(0, 6);
    std::uniform_int_distribution<std::uint64_t> extent(0, 4);
    Layout l;
    l.elem = elems[rng() % std::size(elems)];
    const std::size_t n = ndim(rng);
    for (std::size_t k = 0; k < n; ++k) {
      std::uint64_t e = extent(rng);
      if (e == 0 && rng() % 4 != 0) e = 1 + rng() % 4;  // keep most boxes non-empty
      l.extents.push_back(e);
    }
    l.src_strides = random_strides(rng, l.extents, l.elem, true);
    l.dst_strides = random_strides(rng, l.extents, l.elem, false);
    out.push_back(l);
  }
  return out;
}

TEST(NdCopy, MatchesReferenceOnRandomLayouts) {
  for (const auto& l : random_layouts()) {
    SCOPED_TRACE(testing::Message() << "extents " << testing::PrintToString(l.extents) << " src "
                                    << testing::PrintToString(l.src_strides) << " dst "
                                    << testing::PrintToString(l.dst_strides) << " elem " << l.elem);
    expect_matches_reference(l);
  }
}

// 2-D transposes large enough to be copied in tiles, with partial tiles at
// both ends (odd extents, extents of 1, one tile plus one) for every small item
// size and an odd struct size, in both orientations, below an outer axis, with
// an axis between the two runs, with an axis one item long after them and
// with padded rows, against the element-by-element reference.
TEST(NdCopy, TiledTransposeMatchesReference) {
  const std::uint64_t elems[] = {1, 2, 4, 8, 16, 3};
  const std::uint64_t extents[] = {1, 2, 7, 9, 16, 17, 33, 65, 130};
  for (std::uint64_t elem : elems) {
    for (std::uint64_t rows : extents) {
      for (std::uint64_t cols :
           {std::uint64_t{1}, std::uint64_t{5}, std::uint64_t{64}, std::uint64_t{67}, rows}) {
        const std::uint64_t pad = elem * (rows % 3);
        // Source row-major (rows, cols); destination its transpose.
        const Layout plain{{rows, cols}, {cols * elem + pad, elem}, {elem, rows * elem}, elem};
        // The same with the destination row-major and the source transposed.
        const Layout flipped{{rows, cols}, {elem, rows * elem + pad}, {cols * elem, elem}, elem};
        // Two planes below an outer axis.
        const std::uint64_t plane = rows * cols * elem + pad;
        const Layout stacked{
            {2, rows, cols}, {plane, cols * elem, elem}, {plane, elem, rows * elem}, elem};
        // The destination's run on the first of three axes, the source's on
        // the last (a transpose to months last): the runs are taken last.
        const Layout across{{rows, 3, cols},
                            {3 * cols * elem, cols * elem, elem},
                            {elem, cols * rows * elem, rows * elem},
                            elem};
        // And the other way round, the source's run first.
        const Layout back{{cols, 3, rows},
                          {elem, cols * rows * elem, cols * elem},
                          {3 * rows * elem, rows * elem, elem},
                          elem};
        // A column of months under a transpose: an axis one item long last,
        // whose steps match neither side, still leaves the tiles to the two runs.
        const Layout column{{rows, cols, 1},
                            {cols * elem + pad, elem, 5 * elem},
                            {elem, rows * elem, 3 * rows * cols * elem},
                            elem};
        for (const Layout& l : {plain, flipped, stacked, across, back, column}) {
          SCOPED_TRACE(testing::Message()
                       << "extents " << testing::PrintToString(l.extents) << " src "
                       << testing::PrintToString(l.src_strides) << " dst "
                       << testing::PrintToString(l.dst_strides) << " elem " << l.elem);
          expect_matches_reference(l);
        }
      }
    }
  }
}

std::vector<std::uint32_t> narrow(const Strides& s) {
  return {s.begin(), s.end()};
}

// The block-buffer side keeps 32-bit strides; the copy must not depend on the width.
TEST(NdCopy, ThirtyTwoBitStrideVariantsAgree) {
  for (const auto& l : random_layouts()) {
    const auto src = pattern(span_bytes(l.extents, l.src_strides, l.elem), 1);
    auto want = pattern(span_bytes(l.extents, l.dst_strides, l.elem), 2);
    auto from_block = want, into_block = want;
    reference_copy(src.data(), want.data(), l.extents, l.src_strides, l.dst_strides, l.elem);
    const auto src32 = narrow(l.src_strides), dst32 = narrow(l.dst_strides);
    nuv::nd_copy(src.data(), from_block.data(), l.extents, std::span<const std::uint32_t>(src32),
                 std::span<const std::uint64_t>(l.dst_strides), l.elem);
    nuv::nd_copy(src.data(), into_block.data(), l.extents,
                 std::span<const std::uint64_t>(l.src_strides),
                 std::span<const std::uint32_t>(dst32), l.elem);
    EXPECT_EQ(from_block, want);
    EXPECT_EQ(into_block, want);
    const auto run64 =
        nuv::count_contiguous_trailing_axes(l.extents, l.src_strides, l.dst_strides, l.elem);
    const auto run32 =
        nuv::count_contiguous_trailing_axes(l.extents, std::span<const std::uint32_t>(src32),
                                            std::span<const std::uint64_t>(l.dst_strides), l.elem);
    EXPECT_EQ(run32.axes, run64.axes);
    EXPECT_EQ(run32.bytes, run64.bytes);
  }
}

std::string describe(const Layout& l, const Flags& reversed) {
  return testing::PrintToString(l.extents) + " src " + testing::PrintToString(l.src_strides) +
         " dst " + testing::PrintToString(l.dst_strides) + " elem " + std::to_string(l.elem) +
         " reversed " + testing::PrintToString(reversed);
}

// Every destination byte, outside the box too, against the reference.
void expect_reversed_matches_reference(const Layout& l, const Flags& reversed) {
  SCOPED_TRACE(describe(l, reversed));
  const auto src = pattern(span_bytes(l.extents, l.src_strides, l.elem), 1);
  auto got = pattern(span_bytes(l.extents, l.dst_strides, l.elem), 2);
  auto want = got;
  nuv::ArrayVec<bool, nuv::NDIM_MAX> flags;
  for (const bool r : reversed)
    flags.push_back(r);
  nuv::nd_copy_reversed(src.data(), got.data(), l.extents, l.src_strides, l.dst_strides,
                        flags.span(), l.elem);
  reference_copy(src.data(), want.data(), l.extents, l.src_strides, l.dst_strides, l.elem,
                 reversed);
  EXPECT_EQ(got, want);
}

// Runs long enough for the register path and its tail, for every item size
// with a fixed-size copy and past them.
TEST(ReverseItems, EveryItemSizeAndCount) {
  for (std::uint64_t elem = 1; elem <= 40; ++elem) {
    for (std::uint64_t count : {0, 1, 2, 3, 7, 8, 15, 16, 17, 31, 33, 64, 67}) {
      const Layout l{{count}, {elem}, {elem}, elem};
      const auto src = pattern(count * elem, 3);
      auto got = pattern(count * elem + 8, 4);
      auto want = got;
      nuv::reverse_items(src.data(), got.data(), count, elem);
      reference_copy(src.data(), want.data(), l.extents, l.src_strides, l.dst_strides, elem,
                     {true});
      EXPECT_EQ(got, want) << "elem " << elem << " count " << count;
    }
  }
}

// Contiguous boxes reversed along every set of axes: rows reversed in
// registers, several trailing axes reversed as one run, leading axes walked.
TEST(NdCopyReversed, EveryAxisSetOfContiguousBoxes) {
  for (std::uint64_t elem : {1, 2, 3, 4, 8, 12, 16}) {
    const Strides extents{3, 1, 4, 37};
    Strides strides(extents.size());
    std::uint64_t next = elem;
    for (std::size_t k = extents.size(); k-- > 0;) {
      strides[k] = next;
      next *= extents[k];
    }
    for (unsigned mask = 0; mask < 16; ++mask) {
      Flags reversed;
      for (std::size_t k = 0; k < extents.size(); ++k)
        reversed.push_back((mask >> k) & 1);
      expect_reversed_matches_reference({extents, strides, strides, elem}, reversed);
    }
  }
}

// Any layout on either side (padded rows, transposed axes, repeated source
// rows) with random axes reversed.
TEST(NdCopyReversed, MatchesReferenceOnRandomLayouts) {
  std::mt19937 rng(77);
  for (const auto& l : random_layouts()) {
    Flags reversed;
    for (std::size_t k = 0; k < l.extents.size(); ++k)
      reversed.push_back(rng() % 2 == 0);
    expect_reversed_matches_reference(l, reversed);
  }
}

TEST(NdCopyDeathTest, ListsOfDifferentLengths) {
  std::byte b[16]{};
  const Strides two{1, 1}, one{1};
  EXPECT_DEATH(nuv::nd_copy(b, b + 8, two, one, one, 1), "nd_copy");
}

}  // namespace
