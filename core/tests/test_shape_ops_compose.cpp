// Shape views stacked on one another over compressed and plain leaves, and
// every view at eight axes, against a position-mapping reference.
#include <functional>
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
#include "shape_ops_sources.hpp"

using namespace nuv;
using namespace nuv::storage;
using namespace nuv::ops::shape_ops;
using namespace nuv::test;

namespace {

// A lazily built array with its reference values.
struct Model {
  ArrayStorageAny node;
  // Row-major values of node, computed without reading it, so they can serve as the expected
  // result.
  std::vector<std::int32_t> values;

  U64s shape() const { return shape_of(*node.node()); }
  // A new view and the reference mapping of its positions to this model's.
  Model then(ArrayStorageAny view, const PositionMap& map) const {
    // The target shape is taken from the view, so only the values are derived independently. Each
    // map covers a single step, from the new view back to this model, because the values here
    // already include the steps before it.
    const auto s = view.shape();
    return {view, mapped_values(values, shape(), s, map)};
  }
};

Model leaf(const U64s& shape, bool compressed) {
  auto values = iota_values<std::int32_t>(shape);
  if (!compressed) return {plain_from(values, shape), values};
  U32s block;
  // Blocks are half the axis rounded up and at least 1, so (6, 4, 5) gets blocks of (3, 2, 3). The
  // last axis then ends in a shorter block, and reads have to cross block borders.
  for (auto e : shape)
    block.push_back(static_cast<std::uint32_t>(std::max<std::uint64_t>(1, (e + 1) / 2)));
  return {compressed_from(values, shape, block), values};
}

// Row-major position of p within shape, and back.
std::uint64_t linear_of(const DimDyn& p, const U64s& shape) {
  // Each step scales what has been gathered so far by the next length: (1, 2) in {2, 3} gives 1,
  // then 1 * 3 + 2 = 5.
  std::uint64_t l = 0;
  for (std::size_t k = 0; k < shape.size(); ++k)
    l = l * shape[k] + p[k];
  return l;
}
DimDyn position_of(std::uint64_t l, const U64s& shape) {
  DimDyn p;
  p.resize(shape.size());
  // Lengths are peeled off from the last axis: 5 in {2, 3} leaves 5 % 3 = 2 and 5 / 3 = 1, hence
  // (1, 2). No axis may have length 0, which would divide by zero.
  for (std::size_t k = shape.size(); k-- > 0;) {
    p[k] = l % shape[k];
    l /= shape[k];
  }
  return p;
}

// The parameter says whether the leaf is compressed.
class ShapeOpsCompose : public ::testing::TestWithParam<bool> {};

TEST_P(ShapeOpsCompose, ChainOfViews) {
  const Model a = leaf({6, 4, 5}, GetParam());
  // slice -> permute -> reshape -> tile -> flip -> roll -> repeat -> insert -> broadcast
  const Model sliced = a.then(
      make_any<Slice>(a.node, std::vector<DimSlice>{{Opt(1), Opt(5), 1}, {}, {Opt(1), Opt(-1), 1}}),
      [](const DimDyn& p) {
        // The end -1 counts from the back, so axis 2 covers 1..4 of its 5 positions and is 3 long.
        return DimDyn{p[0] + 1, p[1], p[2] + 1};
      });
  ASSERT_EQ(sliced.shape(), (U64s{4, 4, 3}));
  const Model permuted =
      sliced.then(make_any<PermuteAxes>(sliced.node, U64s{2, 0, 1}), [](const DimDyn& p) {
        // The new axes are the old 2, 0 and 1, giving (3, 4, 4). The map needs the inverse order,
        // so old axis 0 is found at p[1].
        return DimDyn{p[1], p[2], p[0]};
      });
  const U64s from = permuted.shape();
  const U64s to{3, 2, 8};
  // Reshape keeps the row-major order, so a position is flattened in the new shape and split again
  // in the old one. Both shapes hold 48 elements.
  const Model reshaped = permuted.then(make_any<Reshape>(permuted.node, to), [&](const DimDyn& p) {
    return position_of(linear_of(p, to), from);
  });
  const Model tiled = reshaped.then(make_any<Tile>(reshaped.node, 2, 1), [](const DimDyn& p) {
    return DimDyn{p[0], p[1] % 2, p[2]};
  });
  const Model flipped = tiled.then(make_any<Flip>(tiled.node, U64s{0, 2}), [](const DimDyn& p) {
    return DimDyn{2 - p[0], p[1], 7 - p[2]};
  });
  // Rolling by 3 moves values forward, so position 0 takes the value from 5. The 8 is added first
  // to keep the unsigned sum from going below zero.
  const Model rolled = flipped.then(make_any<Roll>(flipped.node, 3, 2), [](const DimDyn& p) {
    return DimDyn{p[0], p[1], (p[2] + 8 - 3) % 8};
  });
  const Model repeated = rolled.then(make_any<Repeat>(rolled.node, 2, 0), [](const DimDyn& p) {
    return DimDyn{p[0] / 2, p[1], p[2]};
  });
  const Model inserted =
      repeated.then(make_any<InsertAxis>(repeated.node, U64s{1}), [](const DimDyn& p) {
        return DimDyn{p[0], p[2], p[3]};
      });
  // The inserted axis of length 1 is stretched to 3, so all three positions along it read index 0.
  const Model widened =
      inserted.then(make_any<Broadcast>(inserted.node, U64s{6, 3, 4, 8}), [](const DimDyn& p) {
        return DimDyn{p[0], 0, p[2], p[3]};
      });
  // Insert positions count the input's axes: {0, 3} on (6, 4, 8) gives (1, 6, 4, 8, 1). The axes
  // to remove are numbered in that result, hence 0 and 4, and the round trip changes no position.
  const Model removed = repeated.then(
      make_any<RemoveAxis>(make_any<InsertAxis>(repeated.node, U64s{0, 3}), U64s{0, 4}),
      [](const DimDyn& p) { return p; });
  for (const Model* m :
       {&sliced, &permuted, &reshaped, &tiled, &flipped, &rolled, &repeated, &inserted, &removed}) {
    expect_regions(*m->node.node(), m->values, sample_regions(m->node.shape(), 60));
  }
  // This one stacks six views over the leaf and is small enough to read in every region.
  expect_every_region(*rolled.node.node(), rolled.values);
  expect_regions(*widened.node.node(), widened.values, sample_regions(widened.node.shape(), 60));
}

TEST_P(ShapeOpsCompose, JoinsOfViews) {
  const Model a = leaf({2, 3}, GetParam());
  // The leaves are of opposite kinds, so one join reads a compressed and a plain input together.
  const Model b = leaf({2, 3}, !GetParam());
  const Model t = a.then(make_any<PermuteAxes>(a.node, U64s{1, 0}), [](const DimDyn& p) {
    return DimDyn{p[1], p[0]};
  });
  const Model f = b.then(make_any<Flip>(b.node, U64s{1}), [](const DimDyn& p) {
    return DimDyn{p[0], 2 - p[1]};
  });
  // Stacked: (2, 2, 3) of a and flipped b; concatenated with a tile of a along axis 0.
  Stack stacked({a.node, f.node}, 1);
  std::vector<std::int32_t> want;
  // The new axis is in the middle, so the loop over the inputs sits between rows and columns to
  // keep row-major order.
  for (std::uint64_t i = 0; i < 2; ++i)
    for (std::uint64_t k = 0; k < 2; ++k)
      for (std::uint64_t j = 0; j < 3; ++j)
        want.push_back((k == 0 ? a : f).values[i * 3 + j]);
  expect_every_region(stacked, want);
  Concatenate joined({t.node, make_any<Tile>(t.node, 2, 1)}, 1);
  std::vector<std::int32_t> joined_want;
  for (std::uint64_t i = 0; i < 3; ++i) {
    // Columns 0 and 1 come from t and columns 2 to 5 from its tile, which starts again every two
    // columns.
    for (std::uint64_t j = 0; j < 6; ++j)
      joined_want.push_back(t.values[i * 2 + (j < 2 ? j : (j - 2) % 2)]);
  }
  expect_every_region(joined, joined_want);
}

INSTANTIATE_TEST_SUITE_P(Leaves, ShapeOpsCompose, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "compressed" : "plain"; });

// Every view at eight axes.
TEST(ShapeOpsEightAxes, EveryViewReads) {
  const U64s shape{2, 1, 2, 1, 3, 1, 2, 2};
  const Model a = leaf(shape, true);
  std::vector<Model> models;
  models.push_back(
      a.then(make_any<PermuteAxes>(a.node, U64s{7, 6, 5, 4, 3, 2, 1, 0}), [](const DimDyn& p) {
        DimDyn s;
        // Reversing the axes is its own inverse, so the same reversal maps a position back.
        for (std::size_t k = 8; k-- > 0;)
          s.push_back(p[k]);
        return s;
      }));
  models.push_back(
      a.then(make_any<Flip>(a.node, U64s{0, 1, 2, 3, 4, 5, 6, 7}), [&](const DimDyn& p) {
        DimDyn s = p;
        for (std::size_t k = 0; k < 8; ++k)
          s[k] = shape[k] - 1 - p[k];
        return s;
      }));
  models.push_back(
      a.then(make_any<Broadcast>(a.node, U64s{2, 3, 2, 2, 3, 1, 2, 2}), [](const DimDyn& p) {
        DimDyn s = p;
        // Only axes 1 and 3 are enlarged; axis 5 also has length 1 but keeps it.
        s[1] = s[3] = 0;
        return s;
      }));
  models.push_back(a.then(make_any<Roll>(a.node, -1, 4), [](const DimDyn& p) {
    DimDyn s = p;
    // A roll by -1 moves values back, so position 0 reads 1 and position 2 wraps round to 0.
    s[4] = (p[4] + 1) % 3;
    return s;
  }));
  models.push_back(a.then(
      make_any<Slice>(
          a.node,
          std::vector<DimSlice>{
              {}, {}, {Opt(1), Opt(), 1}, {}, {Opt(), Opt(), 2}, {}, {}, {Opt(1), Opt(2), 1}}),
      [](const DimDyn& p) {
        // The slice starts at 1 on axes 2 and 7 and takes every second position of axis 4, so
        // indices 0 and 1 there stand for 0 and 2.
        DimDyn s = p;
        s[2] += 1;
        s[4] *= 2;
        s[7] += 1;
        return s;
      }));
  const U64s to{1, 2, 2, 1, 3, 2, 1, 2};
  models.push_back(a.then(make_any<Reshape>(a.node, to),
                          [&](const DimDyn& p) { return position_of(linear_of(p, to), shape); }));
  models.push_back(a.then(make_any<Concatenate>(std::vector<ArrayStorageAny>{a.node, a.node}, 4),
                          [](const DimDyn& p) {
                            DimDyn s = p;
                            s[4] %= 3;
                            return s;
                          }));
  // Stack and InsertAxis add an axis, so they start from seven axes to end at the limit of eight.
  const Model seven = leaf({2, 1, 2, 3, 1, 2, 2}, false);
  models.push_back(
      seven.then(make_any<Stack>(std::vector<ArrayStorageAny>{seven.node}, 3), [](const DimDyn& p) {
        // The stacked axis has length 1 because there is a single input, and its index is dropped
        // to get back to the source.
        DimDyn s;
        for (std::size_t k = 0; k < 8; ++k)
          if (k != 3) s.push_back(p[k]);
        return s;
      }));
  models.push_back(seven.then(make_any<InsertAxis>(seven.node, U64s{7}), [](const DimDyn& p) {
    DimDyn s = p;
    s.pop_back();
    return s;
  }));
  models.push_back(seven.then(make_any<Tile>(seven.node, 2, 3), [](const DimDyn& p) {
    DimDyn s = p;
    s[3] %= 3;
    return s;
  }));
  models.push_back(seven.then(make_any<Repeat>(seven.node, 3, 6), [](const DimDyn& p) {
    DimDyn s = p;
    s[6] /= 3;
    return s;
  }));
  // The axes may be listed in any order. Removing 1, 3 and 5 leaves 0, 2, 4, 6 and 7, which are
  // the five entries of p.
  models.push_back(a.then(make_any<RemoveAxis>(a.node, U64s{5, 1, 3}), [](const DimDyn& p) {
    return DimDyn{p[0], 0, p[1], 0, p[2], 0, p[3], p[4]};
  }));
  for (const Model& m : models) {
    EXPECT_LE(m.node.ndim(), 8u);
    expect_regions(*m.node.node(), m.values, sample_regions(m.node.shape(), 40));
  }
}

}  // namespace
