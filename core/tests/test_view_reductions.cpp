// Reductions over views that remap positions (reshapes, stacks, joins,
// repeats, tiles, rolls, broadcasts and their compositions) read the views'
// sources in their own block order: they give the bits of the same reduction
// over a plain copy of the view, decode each source block a bounded number of
// times, and hold no buffer past one source chunk.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "nuv/array.hpp"
#include "nuv/ops/registry.hpp"
#include "nuv/ops/shape_ops/broadcast.hpp"
#include "nuv/ops/shape_ops/concatenate.hpp"
#include "nuv/ops/shape_ops/flip.hpp"
#include "nuv/ops/shape_ops/permute_axes.hpp"
#include "nuv/ops/shape_ops/repeat.hpp"
#include "nuv/ops/shape_ops/reshape.hpp"
#include "nuv/ops/shape_ops/roll.hpp"
#include "nuv/ops/shape_ops/slice.hpp"
#include "nuv/ops/shape_ops/stack.hpp"
#include "nuv/ops/shape_ops/tile.hpp"
#include "nuv/read/job.hpp"
#include "nuv/read/reduction_outputs.hpp"
#include "nuv/read/remap_scatter.hpp"
#include "nuv/read/source_order.hpp"
#include "reduction_fixtures.hpp"

using namespace nuv;
using namespace nuv::test;
using namespace nuv::ops::shape_ops;
using U64s = std::vector<std::uint64_t>;
using U32s = std::vector<std::uint32_t>;

namespace {

// Values with fractions and both signs, so that a float fold in another
// order rounds differently.
template <class T>
std::vector<T> uneven_values(std::uint64_t n) {
  std::vector<T> values;
  for (std::uint64_t i = 0; i < n; ++i) {
    const double v = static_cast<double>((i * 7919 + 13) % 1009) * 0.37 - 150.0;
    if constexpr (std::is_floating_point_v<T>) {
      values.push_back(static_cast<T>(i % 11 == 0 ? v * 1e6 : v));
    } else if constexpr (std::is_same_v<T, Half>) {
      values.push_back(f32_to_f16(static_cast<float>(v)));
    } else {
      values.push_back(static_cast<T>(static_cast<std::int64_t>(v) & 0x7f));
    }
  }
  return values;
}

template <class T>
ArrayStorageAny compressed_values(const std::vector<T>& values, const U64s& shape, U32s block,
                                  std::uint64_t read_size) {
  storage::ArrayParams params;
  params.set_block_shape(block);
  params.read_size = read_size;
  storage::ReadContext ctx;
  return Array(plain_from(values, shape)).compact_with(params, ctx).storage();
}

// The view's values in a plain node: what a reduction reads without a plan.
ArrayStorageAny plain_copy(const ArrayStorageAny& view) {
  storage::ReadContext ctx;
  const std::vector<std::byte> bytes = read_all(view, ctx);
  return plain_from(bytes, view.shape(), view.dtype());
}

ArrayStorageAny slice_rows(const ArrayStorageAny& a, std::int64_t start, std::int64_t end) {
  ops::shape_ops::SliceSpec spec;
  spec.resize(a.ndim());
  spec[0] = DimSlice{start, end, 1};
  return storage::make_any<Slice>(a, spec.span());
}

ArrayStorageAny slice_step(const ArrayStorageAny& a, std::int64_t step) {
  ops::shape_ops::SliceSpec spec;
  spec.resize(a.ndim());
  spec[0] = DimSlice{std::nullopt, std::nullopt, step};
  return storage::make_any<Slice>(a, spec.span());
}

// k consecutive slices of the leading axis.
std::vector<ArrayStorageAny> slices_of(const ArrayStorageAny& a, std::uint64_t k) {
  std::vector<ArrayStorageAny> parts;
  const auto t = static_cast<std::int64_t>(a.shape()[0]);
  for (std::uint64_t i = 0; i < k; ++i) {
    const auto s = static_cast<std::int64_t>(i);
    parts.push_back(slice_rows(a, s * t / static_cast<std::int64_t>(k),
                               (s + 1) * t / static_cast<std::int64_t>(k)));
  }
  return parts;
}

U64s with_leading(U64s rest, std::uint64_t k, std::uint64_t n) {
  rest.erase(rest.begin());
  rest.insert(rest.begin(), {k, n});
  return rest;
}

struct ViewCase {
  std::string name;
  std::function<ArrayStorageAny(const ArrayStorageAny&)> make;
  std::vector<U64s> axes;
};

// Views of a source whose leading axis has 24 positions.
std::vector<ViewCase> view_cases() {
  const auto shape_of = [](const ArrayStorageAny& a) {
    return U64s(a.shape().begin(), a.shape().end());
  };
  return {
      {"ReshapeK3",
       [=](const ArrayStorageAny& a) {
         return storage::make_any<Reshape>(a, with_leading(shape_of(a), 3, 8));
       },
       {{0}, {1}, {0, 1}}},
      {"ReshapeK8",
       [=](const ArrayStorageAny& a) {
         return storage::make_any<Reshape>(a, with_leading(shape_of(a), 8, 3));
       },
       {{0}, {1}}},
      // Each year on blocks of its own (for blocks of 5 rows): a fold takes
      // each chunk across the years.
      {"ReshapeYearsOnBlockEdges",
       [=](const ArrayStorageAny& a) {
         const ArrayStorageAny rows = slice_rows(a, 0, 20);
         return storage::make_any<Reshape>(rows, with_leading(shape_of(rows), 2, 10));
       },
       {{0}, {1}}},
      {"StackSlices",
       [](const ArrayStorageAny& a) { return storage::make_any<Stack>(slices_of(a, 4), 0); },
       {{0}, {1}}},
      {"StackLast",
       [](const ArrayStorageAny& a) { return storage::make_any<Stack>(slices_of(a, 3), a.ndim()); },
       {{0}}},
      {"Concatenate",
       [](const ArrayStorageAny& a) {
         return storage::make_any<Concatenate>(
             std::vector<ArrayStorageAny>{slice_rows(a, 7, 24), slice_rows(a, 0, 7), a}, 0);
       },
       {{0}, {1}}},
      {"Repeat",
       [](const ArrayStorageAny& a) {
         return storage::make_any<Repeat>(slice_rows(a, 3, 17), 3, 0);
       },
       {{0}, {1}}},
      {"Tile",
       [](const ArrayStorageAny& a) { return storage::make_any<Tile>(slice_rows(a, 2, 11), 3, 0); },
       {{0}, {1}}},
      {"Roll",
       [](const ArrayStorageAny& a) { return storage::make_any<Roll>(a, 5, 0); },
       {{0}, {1}}},
      {"FlipReduced",
       [](const ArrayStorageAny& a) { return storage::make_any<Flip>(a, U64s{0}); },
       {{0}}},
      {"Broadcast",
       [=](const ArrayStorageAny& a) {
         U64s shape = shape_of(a);
         shape[0] = 5;
         return storage::make_any<Broadcast>(slice_rows(a, 4, 5), shape);
       },
       {{0}, {1}}},
      {"SteppedSlice", [](const ArrayStorageAny& a) { return slice_step(a, 5); }, {{0}, {1}}},
      {"TransposedReshape",
       [=](const ArrayStorageAny& a) {
         const auto r = storage::make_any<Reshape>(a, with_leading(shape_of(a), 2, 12));
         U64s axes(r.ndim());
         std::iota(axes.begin(), axes.end(), 0);
         std::swap(axes[0], axes[1]);
         return storage::make_any<PermuteAxes>(r, axes);
       },
       {{1}, {0}}},
      {"StackOfRepeats",
       [](const ArrayStorageAny& a) {
         return storage::make_any<Stack>(
             std::vector<ArrayStorageAny>{storage::make_any<Repeat>(slice_rows(a, 0, 6), 2, 0),
                                          slice_rows(a, 10, 22)},
             0);
       },
       {{0}, {1}}},
  };
}

struct Source {
  U64s shape;
  U32s block;
  std::uint64_t read_size;
};

const Source kSources[] = {
    {{24, 5, 7}, {5, 3, 4}, 96},
    {{24, 11}, {7, 4}, 100},
    {{24, 3, 2, 5}, {5, 2, 2, 3}, 200},
};

template <class T>
class ViewReductionBits : public testing::Test {};
using ElementTypes = testing::Types<float, double, Half, std::int16_t, std::uint8_t>;
TYPED_TEST_SUITE(ViewReductionBits, ElementTypes);

TYPED_TEST(ViewReductionBits, MatchTheReductionOfAPlainCopy) {
  using T = TypeParam;
  const std::vector<std::pair<std::string, std::function<ArrayStorageAny(ArrayStorageAny, U64s)>>>
      reductions = {
          {"sum",
           [](ArrayStorageAny a, U64s x) {
             return reduce(nuv::ops::dispatch_table<"sum", 1, reduction::AxesArgs>(), std::move(a),
                           axes(std::move(x)));
           }},
          {"mean",
           [](ArrayStorageAny a, U64s x) {
             return reduce(nuv::ops::dispatch_table<"mean", 1, reduction::AxesArgs>(), std::move(a),
                           axes(std::move(x)));
           }},
          {"var",
           [](ArrayStorageAny a, U64s x) {
             return reduce(nuv::ops::dispatch_table<"var", 1, reduction::VarianceArgs>(),
                           std::move(a), reduction::VarianceArgs{std::move(x), 1.0});
           }},
          {"max",
           [](ArrayStorageAny a, U64s x) {
             return reduce(nuv::ops::dispatch_table<"max", 1, reduction::AxesArgs>(), std::move(a),
                           axes(std::move(x)));
           }},
      };
  for (const Source& source : kSources) {
    const ArrayStorageAny a = compressed_values(uneven_values<T>(product(source.shape)),
                                                source.shape, source.block, source.read_size);
    for (const ViewCase& view_case : view_cases()) {
      const ArrayStorageAny view = view_case.make(a);
      // The copy lends the view's blocks and read size, so that a walk over
      // several reduced axes folds in the order the view's own walk would.
      const U32s block(view.block_shape().begin(), view.block_shape().end());
      const ArrayStorageAny copy =
          chunked(plain_copy(view), block, view.codec_spec().read_size).first;
      for (U64s reduced : view_case.axes) {
        if (view_case.name == "StackLast") reduced = {view.ndim() - 1};
        for (const auto& [name, make] : reductions) {
          const ArrayStorageAny planned = make(view, reduced);
          const ArrayStorageAny plain = make(copy, reduced);
          storage::ReadContext ctx;
          const read::Job job(ctx);  // plans run inside a job
          const std::vector<std::byte> expected = read_all(plain, ctx);
          EXPECT_EQ(read_all(planned, ctx), expected)
              << view_case.name << " " << name << " ndim " << a.ndim() << " axis " << reduced[0];
          // Materialised, the output is folded straight into the caller's
          // buffer, which starts out holding other bits.
          const RegionVec whole = storage::full_region(planned.shape());
          std::vector<std::byte> materialised(expected.size(), std::byte{0xA5});
          {
            storage::ReadContext own_ctx;
            const read::Job own_job(own_ctx);
            Array(planned).to_ndarray_buf(whole.span(), materialised, own_ctx);
          }
          EXPECT_EQ(materialised, expected) << view_case.name << " " << name << " materialised";
          // A window of the output reads the same bits as the whole.
          const auto out_shape = planned.shape();
          if (!out_shape.empty() && out_shape[0] > 2) {
            RegionVec window = storage::full_region(out_shape);
            window[0] = {1, out_shape[0] - 1};
            EXPECT_EQ(read_region(planned, window.span(), ctx),
                      read_region(plain, window.span(), ctx))
                << view_case.name << " " << name << " window";
          }
        }
      }
    }
  }
}

// (36, 10, 12) i32 in blocks of 4 x 5 x 6 (480 bytes), read 192 bytes at a
// time, with a cache of one block: every source block is decoded once, or
// twice where two slices share it.
struct DecodeCase {
  std::string name;
  std::function<ArrayStorageAny(const ArrayStorageAny&)> make;
  U64s axes;
  std::uint64_t most_per_block;
};

class ViewReductionDecodes : public testing::TestWithParam<DecodeCase> {};

TEST_P(ViewReductionDecodes, EachSourceBlockABoundedNumberOfTimes) {
  const U64s shape{36, 10, 12};
  const ArrayStorageAny a =
      compressed_values(uneven_values<std::int32_t>(product(shape)), shape, {4, 5, 6}, 192);
  const std::uint64_t nblocks = 9 * 2 * 2;
  const ArrayStorageAny view = GetParam().make(a);
  const ArrayStorageAny reduced = reduce(nuv::ops::dispatch_table<"sum", 1, reduction::AxesArgs>(),
                                         view, axes(GetParam().axes));
  storage::ReadContext ctx;
  ctx.block_cache() = codec::DecodedBlockCache(1, 480);
  std::vector<std::byte> got;
  {
    const read::Job job(ctx);
    got = read_all(reduced, ctx);
  }
  EXPECT_LE(ctx.counts().decoded_blocks, GetParam().most_per_block * nblocks);
  storage::ReadContext plain_ctx;
  EXPECT_EQ(got, read_all(reduce(nuv::ops::dispatch_table<"sum", 1, reduction::AxesArgs>(),
                                 plain_copy(view), axes(GetParam().axes)),
                          plain_ctx));
}

INSTANTIATE_TEST_SUITE_P(
    Views, ViewReductionDecodes,
    testing::Values(
        DecodeCase{"ReshapeK4",
                   [](const ArrayStorageAny& a) {
                     return storage::make_any<Reshape>(a, U64s{4, 9, 10, 12});
                   },
                   {0},
                   2},
        DecodeCase{"ReshapeYearsOnBlockEdges",
                   [](const ArrayStorageAny& a) {
                     return storage::make_any<Reshape>(a, U64s{3, 12, 10, 12});
                   },
                   {0},
                   1},
        DecodeCase{"ReshapeK12Middle",
                   [](const ArrayStorageAny& a) {
                     return storage::make_any<Reshape>(a, U64s{12, 3, 10, 12});
                   },
                   {1},
                   2},
        DecodeCase{
            "StackOfSlices",
            [](const ArrayStorageAny& a) { return storage::make_any<Stack>(slices_of(a, 6), 0); },
            {0},
            2},
        DecodeCase{
            "StackAlongLastReduced",
            [](const ArrayStorageAny& a) { return storage::make_any<Stack>(slices_of(a, 2), 3); },
            {3},
            2},
        DecodeCase{"RepeatOfAPart",
                   [](const ArrayStorageAny& a) {
                     return storage::make_any<Repeat>(slice_rows(a, 0, 10), 2, 0);
                   },
                   {0},
                   1},
        DecodeCase{"TileReduced",
                   [](const ArrayStorageAny& a) { return storage::make_any<Tile>(a, 3, 0); },
                   {0},
                   3},
        DecodeCase{"Roll",
                   [](const ArrayStorageAny& a) { return storage::make_any<Roll>(a, 7, 0); },
                   {0},
                   2},
        DecodeCase{"Concatenate",
                   [](const ArrayStorageAny& a) {
                     return storage::make_any<Concatenate>(
                         std::vector<ArrayStorageAny>{slice_rows(a, 20, 36), slice_rows(a, 0, 20)},
                         0);
                   },
                   {0},
                   2}),
    [](const auto& info) { return info.param.name; });

// Chunks of 512 KiB taken across the years of a reshape, or across the inputs
// of a stack, fold slab by slab of their rows: each output element still
// meets the years in order, read or materialised.
TEST(ViewReductionSlabs, FoldAcrossTheYearsInOrder) {
  const U64s shape{24, 64, 1024};
  const ArrayStorageAny a =
      compressed_values(uneven_values<double>(product(shape)), shape, {1, 64, 1024}, 1 << 16);
  const std::vector<std::pair<std::string, ArrayStorageAny>> views = {
      {"reshape", storage::make_any<Reshape>(a, U64s{2, 12, 64, 1024})},
      {"stack", storage::make_any<Stack>(slices_of(a, 4), 0)}};
  for (const auto& [name, view] : views) {
    const ArrayStorageAny copy = plain_copy(view);
    for (const bool variance : {false, true}) {
      const auto make = [&](const ArrayStorageAny& input) {
        return variance ? reduce(nuv::ops::dispatch_table<"var", 1, reduction::VarianceArgs>(),
                                 input, reduction::VarianceArgs{U64s{0}, 0.0})
                        : reduce(nuv::ops::dispatch_table<"sum", 1, reduction::AxesArgs>(), input,
                                 axes({0}));
      };
      const ArrayStorageAny planned = make(view);
      storage::ReadContext plain_ctx;
      const std::vector<std::byte> expected = read_all(make(copy), plain_ctx);
      storage::ReadContext ctx;
      {
        const read::Job job(ctx);
        EXPECT_EQ(read_all(planned, ctx), expected) << name << " variance " << variance;
      }
      const RegionVec whole = storage::full_region(planned.shape());
      TestBuffer out(expected.size());
      {
        storage::ReadContext own_ctx;
        const read::Job job(own_ctx);
        Array(planned).to_ndarray_buf(whole.span(), out.span(), own_ctx);
      }
      EXPECT_EQ(out.bytes(), expected) << name << " variance " << variance << " materialised";
    }
  }
}

// numpy() of a reduction over a reshape reads the output in parts much
// smaller than the source's blocks (the reshape's layout has blocks of one
// position on the split axes): the whole output is folded once, so that each
// source block is decoded about once, not once per part.
TEST(ViewReductionParts, AMaterialisationInPartsDecodesEachBlockABoundedNumberOfTimes) {
  const U64s shape{48, 20, 30};
  const ArrayStorageAny a =
      compressed_values(uneven_values<float>(product(shape)), shape, {12, 10, 15}, 64);
  const std::uint64_t nblocks = 4 * 2 * 2;
  for (const U64s& reshaped : {U64s{4, 12, 20, 30}, U64s{8, 6, 20, 30}}) {
    const ArrayStorageAny view = storage::make_any<Reshape>(a, reshaped);
    const ArrayStorageAny mean =
        reduce(nuv::ops::dispatch_table<"mean", 1, reduction::AxesArgs>(), view, axes({0}));
    const RegionVec region = storage::full_region(mean.shape());
    TestBuffer out(storage::region_nitems(region.span()) * sizeof(double));
    storage::ReadContext ctx;
    {
      const read::Job job(ctx);
      Array(mean).to_ndarray_buf(region.span(), out.span(), ctx);
    }
    EXPECT_LE(ctx.counts().decoded_blocks, 2 * nblocks) << reshaped[0];
    storage::ReadContext plain_ctx;
    const ArrayStorageAny plain = reduce(nuv::ops::dispatch_table<"mean", 1, reduction::AxesArgs>(),
                                         plain_copy(view), axes({0}));
    EXPECT_EQ(out.bytes(), read_all(plain, plain_ctx)) << reshaped[0];
  }
}

// An output past the budget, read in parts (rows asked for one by one, as a
// compaction or an element-wise tree above it reads), is folded in bands of
// whole leading rows: the bits of the reduction over a plain copy, each
// source block decoded a bounded number of times, and no more kept than the
// budget. Parts asked for in reverse order fold from bands or alone, with the
// same bits.
struct BandCase {
  std::string name;
  std::function<ArrayStorageAny(const ArrayStorageAny&)> make;
  U64s axes;
};

class ViewReductionBands : public testing::TestWithParam<BandCase> {};

TEST_P(ViewReductionBands, AnOutputPastTheBudgetIsReadInBands) {
  const U64s shape{96, 18, 22};
  const ArrayStorageAny a =
      compressed_values(uneven_values<float>(product(shape)), shape, {7, 5, 22}, 256);
  const std::uint64_t nblocks = 14 * 4;
  const ArrayStorageAny view = GetParam().make(a);
  for (const bool variance : {false, true}) {
    const auto make = [&](const ArrayStorageAny& v) {
      return variance ? reduce(nuv::ops::dispatch_table<"var", 1, reduction::VarianceArgs>(), v,
                               reduction::VarianceArgs{GetParam().axes, 0.0})
                      : reduce(nuv::ops::dispatch_table<"mean", 1, reduction::AxesArgs>(), v,
                               axes(GetParam().axes));
    };
    const ArrayStorageAny planned = make(view);
    storage::ReadContext plain_ctx;
    const std::vector<std::byte> expected = read_all(make(plain_copy(view)), plain_ctx);
    // Output and state (8 + 8 bytes an element) pass a budget of the
    // output's bytes; bands of a few rows fit.
    const std::uint64_t budget = expected.size();
    const RegionVec whole = storage::full_region(planned.shape());
    const std::uint64_t rows = planned.shape()[0];
    const std::uint64_t row_bytes = expected.size() / rows;
    const auto read_rows = [&](bool reverse) {
      storage::ReadContext ctx;
      {
        read::Job job(ctx);
        job.set_memory_budget(budget);
        for (std::uint64_t i = 0; i < rows; ++i) {
          const std::uint64_t r = reverse ? rows - 1 - i : i;
          RegionVec row = whole;
          row[0] = {r, r + 1};
          const std::vector<std::byte> got = read_region(planned, row.span(), ctx);
          EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin() + r * row_bytes))
              << variance << " row " << r << " reverse " << reverse;
        }
        EXPECT_LE(static_cast<read::ReductionOutputs&>(job.reduction_outputs()).held_bytes(),
                  budget);
      }
      return ctx.counts().decoded_blocks;
    };
    EXPECT_LE(read_rows(false), 3 * nblocks) << variance;
    read_rows(true);
  }
}

// A materialisation folds the whole output straight into the caller's
// buffer: nothing kept, each source block decoded about once. State kept
// beside the output (a deviation's moments, an integer mean's exact sum) is
// folded in passes over bands of rows; where the budget leaves it little
// room, bands are smaller and each block is decoded at most once more. The
// buffer starts out holding other bits, so that an output element the fold
// missed would show.
TEST_P(ViewReductionBands, AMaterialisationFoldsStraightIntoTheOutput) {
  const U64s shape{96, 18, 22};
  const ArrayStorageAny a =
      compressed_values(uneven_values<std::int16_t>(product(shape)), shape, {7, 5, 22}, 256);
  const std::uint64_t nblocks = 14 * 4;
  const ArrayStorageAny view = GetParam().make(a);
  for (const std::string_view kind : {"sum", "mean", "std", "min"}) {
    const auto make = [&](const ArrayStorageAny& v) {
      if (kind == "std") {
        return reduce(nuv::ops::dispatch_table<"std", 1, reduction::VarianceArgs>(), v,
                      reduction::VarianceArgs{GetParam().axes, 1.0});
      }
      return reduce(kind == "sum"    ? nuv::ops::dispatch_table<"sum", 1, reduction::AxesArgs>()
                    : kind == "mean" ? nuv::ops::dispatch_table<"mean", 1, reduction::AxesArgs>()
                                     : nuv::ops::dispatch_table<"min", 1, reduction::AxesArgs>(),
                    v, axes(GetParam().axes));
    };
    const ArrayStorageAny planned = make(view);
    storage::ReadContext plain_ctx;
    const std::vector<std::byte> expected = read_all(make(plain_copy(view)), plain_ctx);
    const RegionVec whole = storage::full_region(planned.shape());
    // The default budget, and one of the output's bytes: the state of std
    // and of the mean (16 bytes an element, twice over) then fits a quarter
    // of the rows at once.
    for (const bool lowered : {false, true}) {
      std::vector<std::byte> out(expected.size(), std::byte{0x5A});
      storage::ReadContext ctx;
      {
        read::Job job(ctx);
        if (lowered) job.set_memory_budget(expected.size());
        Array(planned).to_ndarray_buf(whole.span(), out, ctx);
        EXPECT_EQ(static_cast<read::ReductionOutputs&>(job.reduction_outputs()).held_bytes(), 0u)
            << kind << " " << lowered;
      }
      EXPECT_EQ(out, expected) << kind << " " << lowered;
      EXPECT_LE(ctx.counts().decoded_blocks, (lowered ? 3 : 2) * nblocks) << kind << " " << lowered;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Views, ViewReductionBands,
    testing::Values(BandCase{"StackOfThree",
                             [](const ArrayStorageAny& a) {
                               return storage::make_any<Stack>(slices_of(a, 3), 0);
                             },
                             {0}},
                    BandCase{"ReshapeK4",
                             [](const ArrayStorageAny& a) {
                               return storage::make_any<Reshape>(a, U64s{4, 24, 18, 22});
                             },
                             {0}},
                    BandCase{"StackAlongLast",
                             [](const ArrayStorageAny& a) {
                               return storage::make_any<Stack>(slices_of(a, 2), 3);
                             },
                             {3}},
                    BandCase{"RepeatOfAPart",
                             [](const ArrayStorageAny& a) {
                               return storage::make_any<Repeat>(slice_rows(a, 10, 58), 2, 0);
                             },
                             {0}},
                    BandCase{"ConcatenateSwapped",
                             [](const ArrayStorageAny& a) {
                               return storage::make_any<Concatenate>(
                                   std::vector<ArrayStorageAny>{slice_rows(a, 40, 96),
                                                                slice_rows(a, 0, 40)},
                                   0);
                             },
                             {0}}),
    [](const auto& info) { return info.param.name; });

// Each source is read in chunks of at most kScatterChunkBytes, each element
// once: a stack of two 12 MiB sources folds within the budget.
TEST(ViewReductionBudget, ReadsNoMoreThanOneSourceChunkAtATime) {
  const U64s shape{48, 256, 256};
  std::vector<float> values(product(shape), 0.5f);
  const auto [first, first_calls] = chunked(plain_from(values, shape), {8, 256, 256}, 1 << 20);
  const auto [second, second_calls] = chunked(plain_from(values, shape), {8, 256, 256}, 1 << 20);
  const ArrayStorageAny stacked =
      storage::make_any<Stack>(std::vector<ArrayStorageAny>{first, second}, 0);
  const ArrayStorageAny mean =
      reduce(nuv::ops::dispatch_table<"mean", 1, reduction::AxesArgs>(), stacked, axes({0}));
  storage::ReadContext ctx;
  const read::Job job(ctx);
  const std::vector<double> got = items_of<double>(read_all(mean, ctx));
  EXPECT_EQ(got, std::vector<double>(product(shape), 0.5));
  for (const auto& calls : {first_calls, second_calls}) {
    std::uint64_t items = 0;
    for (const RegionVec& call : *calls) {
      EXPECT_LE(storage::region_nitems(call.span()) * sizeof(float), read::kScatterChunkBytes);
      items += storage::region_nitems(call.span());
    }
    EXPECT_EQ(items, product(shape));
  }
}

// What a plan makes of a view: how many nests it walks, or none where no
// walk of the sources keeps the fold order.
struct PlanCase {
  std::string name;
  std::function<ArrayStorageAny(const ArrayStorageAny&)> make;
  std::vector<bool> reduced;
  std::optional<std::size_t> nests;
};

class SourceOrderPlan : public testing::TestWithParam<PlanCase> {};

TEST_P(SourceOrderPlan, NestsOrNone) {
  const U64s shape{12, 4, 6};
  const ArrayStorageAny a = plain_from(iota_values<std::int32_t>(shape), shape);
  const ArrayStorageAny view = GetParam().make(a);
  std::vector<bool> flags = GetParam().reduced;
  ArrayVec<bool, NDIM_MAX> reduced;
  RegionVec region;
  for (std::size_t k = 0; k < flags.size(); ++k) {
    reduced.push_back(flags[k]);
    if (!flags[k]) region.push_back({0, view.shape()[k]});
  }
  const auto plan = read::SourceOrderFold::plan(view, reduced.span(), region.span());
  ASSERT_EQ(plan.has_value(), GetParam().nests.has_value());
  if (plan) {
    EXPECT_EQ(plan->nests(), *GetParam().nests);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Views, SourceOrderPlan,
    testing::Values(
        PlanCase{
            "Leaf", [](const ArrayStorageAny& a) { return a; }, {true, false, false}, std::nullopt},
        PlanCase{"Transpose",
                 [](const ArrayStorageAny& a) {
                   return storage::make_any<PermuteAxes>(a, U64s{1, 0, 2});
                 },
                 {true, false, false},
                 std::nullopt},
        PlanCase{"Reshape",
                 [](const ArrayStorageAny& a) {
                   return storage::make_any<Reshape>(a, U64s{3, 4, 4, 6});
                 },
                 {true, false, false, false},
                 1},
        PlanCase{"MergedReshape",
                 [](const ArrayStorageAny& a) {
                   return storage::make_any<Reshape>(a, U64s{12, 24});
                 },
                 {true, false},
                 1},
        PlanCase{
            "StackKept",
            [](const ArrayStorageAny& a) { return storage::make_any<Stack>(slices_of(a, 3), 1); },
            {true, false, false, false},
            3},
        PlanCase{"TileReduced",
                 [](const ArrayStorageAny& a) { return storage::make_any<Tile>(a, 4, 0); },
                 {true, false, false},
                 4},
        PlanCase{"FlipReduced",
                 [](const ArrayStorageAny& a) { return storage::make_any<Flip>(a, U64s{0}); },
                 {true, false, false},
                 std::nullopt},
        PlanCase{"FlipKept",
                 [](const ArrayStorageAny& a) { return storage::make_any<Flip>(a, U64s{2}); },
                 {true, false, false},
                 1},
        // Reduced positions moving along two source axes: a source walk in
        // row-major block order would fold them out of order.
        PlanCase{"TwoReducedSourceAxes",
                 [](const ArrayStorageAny& a) {
                   return storage::make_any<Reshape>(a, U64s{3, 4, 4, 6});
                 },
                 {true, false, true, false},
                 std::nullopt}),
    [](const auto& info) { return info.param.name; });

}  // namespace
