// The index map a view's nests give when it only moves indices: which source
// axis each view axis shows and where the view starts, level by level down a
// chain of views, and the requests it passes down reading what the view reads
// element by element. Views that flip, broadcast, step or remap get none.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nuv/ops/shape_ops/broadcast.hpp"
#include "nuv/ops/shape_ops/concatenate.hpp"
#include "nuv/ops/shape_ops/flip.hpp"
#include "nuv/ops/shape_ops/insert_axis.hpp"
#include "nuv/ops/shape_ops/permute_axes.hpp"
#include "nuv/ops/shape_ops/remove_axis.hpp"
#include "nuv/ops/shape_ops/repeat.hpp"
#include "nuv/ops/shape_ops/reshape.hpp"
#include "nuv/ops/shape_ops/roll.hpp"
#include "nuv/ops/shape_ops/slice.hpp"
#include "nuv/ops/shape_ops/stack.hpp"
#include "nuv/ops/shape_ops/tile.hpp"
#include "nuv/shape/nd_copy.hpp"
#include "nuv/storage/index_map.hpp"
#include "shape_ops_sources.hpp"

using namespace nuv;
using namespace nuv::storage;
using namespace nuv::ops::shape_ops;
using namespace nuv::test;

namespace {

using Slices = std::vector<DimSlice>;
using Ints = std::vector<int>;

constexpr int kNew = -1;

// One level of a chain: per view axis the source axis it shows (kNew for an
// axis the source lacks), and the view's origin in the source.
struct Level {
  Ints source_axis;
  U64s origin;
};

struct Case {
  std::string name;
  std::function<ArrayStorageAny()> view;
  // The maps from the top down to the first node that is no move; empty
  // when the view itself is refused.
  std::vector<Level> levels;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

const Case kCases[] = {
    {"permute",
     [] {
       return make_any<PermuteAxes>(iota({3, 1, 4}), U64s{2, 0, 1});
     },
     {{{2, 0, 1}, {0, 0, 0}}}},
    // Axes of one position still show the source axis they come from.
    {"permute_one_position_axes",
     [] {
       return make_any<PermuteAxes>(iota({1, 3, 1}), U64s{2, 1, 0});
     },
     {{{2, 1, 0}, {0, 0, 0}}}},
    {"unit_slice",
     [] {
       return make_any<Slice>(iota({5, 6}), Slices{{Opt(1), Opt(4), 1}, {Opt(-4), Opt(), 1}});
     },
     {{{0, 1}, {1, 2}}}},
    {"unit_slice_to_one_position",
     [] {
       return make_any<Slice>(iota({5, 6}), Slices{{Opt(3), Opt(4), 1}, {}});
     },
     {{{0, 1}, {3, 0}}}},
    {"insert_axes",
     [] {
       return make_any<InsertAxis>(iota({2, 3}), U64s{2, 0});
     },
     {{{kNew, 0, 1, kNew}, {0, 0}}}},
    {"remove_axis",
     [] {
       return make_any<RemoveAxis>(iota({3, 1, 4}), U64s{1});
     },
     {{{0, 2}, {0, 0, 0}}}},
    {"broadcast_to_own_shape",
     [] {
       return make_any<Broadcast>(iota({2, 3}), U64s{2, 3});
     },
     {{{0, 1}, {0, 0}}}},
    {"flip",
     [] {
       return make_any<Flip>(iota({2, 3}), U64s{1});
     },
     {}},
    {"flip_of_one_position",
     [] {
       return make_any<Flip>(iota({1, 3}), U64s{0});
     },
     {}},
    {"broadcast",
     [] {
       return make_any<Broadcast>(iota({1, 3}), U64s{4, 3});
     },
     {}},
    {"stepped_slice",
     [] {
       return make_any<Slice>(iota({6, 4}), Slices{{Opt(), Opt(), 2}, {}});
     },
     {}},
    {"stepped_slice_to_one_position",
     [] {
       return make_any<Slice>(iota({2, 4}), Slices{{Opt(0), Opt(2), 3}, {}});
     },
     {}},
    {"reshape",
     [] {
       return make_any<Reshape>(iota({2, 6}), U64s{3, 4});
     },
     {}},
    {"reshape_adding_an_axis",
     [] {
       return make_any<Reshape>(iota({6}), U64s{1, 6});
     },
     {}},
    {"stack_of_one",
     [] {
       return make_any<Stack>(std::vector<ArrayStorageAny>{iota({2, 3})}, 0);
     },
     {}},
    {"concatenate",
     [] {
       const ArrayStorageAny a = iota({2, 3});
       return make_any<Concatenate>(std::vector<ArrayStorageAny>{a, a}, 1);
     },
     {}},
    {"roll",
     [] {
       return make_any<Roll>(iota({4, 3}), 1, 0);
     },
     {}},
    {"tile",
     [] {
       return make_any<Tile>(iota({2, 3}), 2, 1);
     },
     {}},
    {"repeat",
     [] {
       return make_any<Repeat>(iota({2, 3}), 2, 0);
     },
     {}},
    {"leaf",
     [] {
       return iota({2, 3});
     },
     {}},
    {"permute_of_slice_of_insert",
     [] {
       const auto inserted = make_any<InsertAxis>(iota({4, 5}), U64s{1});
       const auto sliced =
           make_any<Slice>(inserted, Slices{{Opt(1), Opt(3), 1}, {}, {Opt(2), Opt(), 1}});
       return make_any<PermuteAxes>(sliced, U64s{2, 0, 1});
     },
     {{{2, 0, 1}, {0, 0, 0}}, {{0, 1, 2}, {1, 0, 2}}, {{0, kNew, 1}, {0, 0}}}},
    {"remove_of_permute",
     [] {
       return make_any<RemoveAxis>(make_any<PermuteAxes>(iota({2, 1, 3}), U64s{1, 2, 0}), U64s{0});
     },
     {{{1, 2}, {0, 0, 0}}, {{1, 2, 0}, {0, 0, 0}}}},
    {"permute_stops_at_flip",
     [] {
       const auto sliced = make_any<Slice>(iota({4, 3}), Slices{{Opt(1), Opt(), 1}, {}});
       return make_any<PermuteAxes>(make_any<Flip>(sliced, U64s{0}), U64s{1, 0});
     },
     {{{1, 0}, {0, 0}}}},
    {"slice_stops_at_broadcast",
     [] {
       const auto wide = make_any<Broadcast>(iota({1, 3}), U64s{4, 3});
       return make_any<Slice>(wide, Slices{{Opt(1), Opt(3), 1}, {Opt(1), Opt(), 1}});
     },
     {{{0, 1}, {1, 1}}}},
};

class MovedIndices : public ::testing::TestWithParam<Case> {};

TEST_P(MovedIndices, MapsLevelByLevel) {
  const ArrayStorageAny view = GetParam().view();
  const ArrayStorageAny* node = &view;
  std::vector<Level> got;
  while (const std::optional<IndexMap> map = moved_indices(*node)) {
    Level level;
    for (std::size_t i = 0; i < map->source_axis.size(); ++i) {
      const std::uint8_t k = map->source_axis[i];
      level.source_axis.push_back(k == IndexMap::kNewAxis ? kNew : k);
      EXPECT_EQ(map->offset(i), k == IndexMap::kNewAxis ? 0 : map->origin[k]);
    }
    level.origin.assign(map->origin.begin(), map->origin.end());
    ASSERT_EQ(level.source_axis.size(), node->ndim());
    ASSERT_EQ(level.origin.size(), map->source->ndim());
    got.push_back(level);
    node = map->source;
  }
  ASSERT_EQ(got.size(), GetParam().levels.size());
  for (std::size_t l = 0; l < got.size(); ++l) {
    EXPECT_EQ(got[l].source_axis, GetParam().levels[l].source_axis) << "level " << l;
    EXPECT_EQ(got[l].origin, GetParam().levels[l].origin) << "level " << l;
  }
}

// A request passed down every level, read at the bottom and written at the
// strides it arrives with, gives what the view reads itself.
TEST_P(MovedIndices, RequestsPassedDownReadAsTheView) {
  const ArrayStorageAny view = GetParam().view();
  ReadContext ctx;
  const std::uint64_t itemsize = view.dtype().itemsize();
  for (const RegionVec& region : sample_regions(view.shape(), 12)) {
    const DimDyn extents = region_extents(region.span());
    std::vector<std::byte> out(region_nitems(region.span()) * itemsize);
    const ArrayStorageAny* node = &view;
    RegionVec at = region;
    DimDyn strides = contiguous_strides(extents.span(), itemsize);
    while (const std::optional<IndexMap> map = moved_indices(*node)) {
      RegionVec below;
      DimDyn below_strides;
      map->source_request(at.span(), strides.span(), below, below_strides);
      at = below;
      strides = below_strides;
      node = map->source;
    }
    const auto bottom = read_region(*node, at.span(), ctx);
    const DimDyn bottom_extents = region_extents(at.span());
    const DimDyn bottom_strides = contiguous_strides(bottom_extents.span(), itemsize);
    nd_copy(bottom.data(), out.data(), bottom_extents.span(), bottom_strides.span(), strides.span(),
            itemsize);
    EXPECT_EQ(out, element_by_element(view, region.span()))
        << "region " << region_text(region.span());
  }
}

INSTANTIATE_TEST_SUITE_P(Views, MovedIndices, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

// An empty view has no position to follow down, and a join of empty parts
// no part to follow it into.
TEST(MovedIndicesEmpty, EmptyViewsAreNoMove) {
  const ArrayStorageAny empty = iota({2, 0});
  EXPECT_FALSE(moved_indices(make_any<PermuteAxes>(empty, U64s{1, 0})).has_value());
  EXPECT_FALSE(moved_indices(make_any<Concatenate>(std::vector<ArrayStorageAny>{empty, empty}, 1))
                   .has_value());
}

}  // namespace
