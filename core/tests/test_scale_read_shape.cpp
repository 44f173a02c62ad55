// Read-chunk scaling: the worked cases and the edges of cap, bound and order.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nuv/shape/scale_read_shape.hpp"

namespace {

using nuv::DimDyn;
using U64 = std::vector<std::uint64_t>;

constexpr std::uint64_t kMax = UINT64_MAX;
// Well above the 2^30 that the CapAt2Pow30 case expects, so an axis of this size shows whether the
// cap was applied.
constexpr std::uint64_t kBig = std::uint64_t{1} << 40;

// One call and its result. begin and end form a half-open range of axes that may be widened, taken
// from the last towards the first; begin == end widens none and leaves just the clamping of the
// preset.
struct RangeCase {
  std::string name;
  U64 preset, bound, full;
  std::uint64_t target;
  std::size_t begin, end;
  U64 expected;
};

class ScaleReadShapeRange : public testing::TestWithParam<RangeCase> {};

// The shape is scaled in place and returned by reference, so the result must be the very object
// passed in.
TEST_P(ScaleReadShapeRange, Scales) {
  const RangeCase& c = GetParam();
  DimDyn read = nuv::make_dim(c.preset);
  DimDyn& result = nuv::scale_read_shape(read, c.bound, c.full, c.target, c.begin, c.end);
  EXPECT_EQ(&result, &read);
  EXPECT_EQ(U64(read.begin(), read.end()), c.expected);
}

// LastAxisFirst widens axis 1 to 100, which leaves 1000 / 100 = 10 for axis 0.
// HalvesCapUntilNearTarget goes from 64 x 64 through 32 and 16 to 8 x 8 = 64 items, as 16 x 16 =
// 256 is still far over 100. PresetClampedToBound starts at 10 x 64 = 640; 4096 / 640 gives a
// whole factor of 6, hence 384. HugeBoundWidensWithinTarget likewise grows 3 by 333 to 999, not
// 1000.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScaleReadShapeRange,
    testing::Values(
        RangeCase{"LastAxisFirst", {1, 1}, {100, 100}, {100, 100}, 1000, 0, 2, {10, 100}},
        RangeCase{
            "HalvesCapUntilNearTarget", {64, 64}, {1000, 1000}, {1000, 1000}, 100, 0, 2, {8, 8}},
        RangeCase{
            "SpanningAxisTakesFullExtent", {1, 1}, {4, 100}, {4, 1000}, 10000, 0, 2, {4, 1000}},
        RangeCase{"TargetZeroClampsToOne", {5, 5}, {1, 10}, {3, 10}, 0, 0, 2, {3, 1}},
        RangeCase{"TargetOneClampsToOne", {5, 5}, {1, 10}, {3, 10}, 1, 0, 2, {3, 1}},
        RangeCase{"ZeroBoundInOrder", {5, 5}, {0, 10}, {3, 10}, 100, 0, 2, {3, 10}},
        RangeCase{"ZeroBoundNotInOrder", {5, 5}, {0, 10}, {3, 10}, 100, 1, 2, {1, 10}},
        RangeCase{"CapAt2Pow30",
                  {kBig},
                  {kBig * 1024},
                  {kBig * 1024},
                  (kMax / 2) + 6,
                  0,
                  0,
                  {std::uint64_t{1} << 30}},
        RangeCase{"HugeTargetWidensToBound", {1}, {kBig}, {kBig}, kMax, 0, 1, {kBig}},
        RangeCase{"PresetClampedToBound", {64, 64}, {10, 1000}, {10, 1000}, 4096, 0, 2, {10, 384}},
        RangeCase{
            "AxisOutsideOrderKeepsExtent", {2, 2}, {100, 100}, {100, 100}, 1000, 1, 2, {2, 100}},
        RangeCase{"OverflowingProductHalvesCap", U64(8, std::uint64_t{1} << 30), U64(8, kBig),
                  U64(8, kBig), kMax, 0, 0, U64(8, 128)},
        RangeCase{"HugeBoundWidensWithinTarget", {3}, {kMax}, {kMax}, 1000, 0, 1, {999}},
        RangeCase{"ZeroDimensional", {}, {}, {}, 1000, 0, 0, {}}),
    [](const auto& info) { return info.param.name; });

// Here the list order decides: axis 0 comes first and takes its full 100, leaving 10 for axis 1,
// the mirror image of LastAxisFirst.
TEST(ScaleReadShape, ExplicitOrderWidensInListedOrder) {
  const U64 bound{100, 100};
  DimDyn read{1, 1};
  const std::size_t order[] = {0, 1};
  nuv::scale_read_shape(read, bound, bound, 1000, order);
  EXPECT_EQ(read, (DimDyn{100, 10}));
}

TEST(ScaleReadShape, ExplicitOrderSkipsUnlistedAxes) {
  const U64 bound{100, 100, 100};
  DimDyn read{1, 1, 1};
  // Axis 2 widens to 100, then axis 0 gets the remaining factor of 10. Axis 1 is not listed and
  // keeps its 1.
  const std::size_t order[] = {2, 0};
  nuv::scale_read_shape(read, bound, bound, 1000, order);
  EXPECT_EQ(read, (DimDyn{10, 1, 100}));
}

// After a zero-bound axis the running product is 0, so the next axis may ask
// for more than 64 bits; it stops at its bound instead of wrapping.
TEST(ScaleReadShape, WideningPastTwoPow64StopsAtBound) {
  const U64 bound{0, kMax};
  const U64 full{5, kMax};
  // Axis 1 starts at 2 because twice kMax no longer fits in 64 bits, while one times kMax would.
  DimDyn read{1, 2};
  const std::size_t order[] = {0, 1};
  nuv::scale_read_shape(read, bound, full, kMax, order);
  // Axis 0 ends at its full extent 5, although its bound is 0.
  EXPECT_EQ(read, (DimDyn{5, kMax}));
}

}  // namespace
