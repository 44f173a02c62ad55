// fold_chunk against every output element folded alone, its run in row-major
// order with its own running count: chunk layouts that fold several output
// elements side by side (with groups cut short, several reduced axes, strided
// runs, no kept axis), those that fold along contiguous kept lines or along
// lines of bins, and long contiguous runs that order-free kinds fold in
// lanes, for every kind of accumulator. The values make any other order round differently.
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "nuv/ops/reduction/accumulate.hpp"
#include "nuv/ops/reduction/extremum.hpp"
#include "nuv/ops/reduction/reduction_op.hpp"
#include "nuv/ops/reduction/variance.hpp"

using namespace nuv;
namespace red = nuv::ops::reduction;

namespace {

// Large and small magnitudes, signed zeros and an occasional NaN (so that
// min, max and the arg reductions meet their NaN rules, and the position
// of the first NaN depends on the count) for floats; the full range for
// integers, so the exact mean carries; 0 and 1 for bool.
template <class T>
T element(std::uint64_t i) {
  const std::uint64_t h = (i + 1) * 0x9E3779B97F4A7C15u;
  if constexpr (std::is_same_v<T, bool>) {
    return (h >> 40) & 1;
  } else if constexpr (std::is_floating_point_v<T>) {
    static constexpr double kValues[] = {1e16, 1.0, -1e16, 1.0, 3.0, -0.0, 0.5, 1e16, 0.0, 7.0};
    if ((h >> 32) % 97 == 0) return std::numeric_limits<T>::quiet_NaN();
    return static_cast<T>(kValues[(h >> 40) % 10]);
  } else if constexpr (std::is_integral_v<T>) {
    T value;
    std::memcpy(&value, &h, sizeof(T));
    return value;
  } else {  // Complex
    return {element<decltype(T::re)>(2 * i), element<decltype(T::re)>(2 * i + 1)};
  }
}

// An accumulator's value bytes; the arg accumulators hold padding.
template <class Acc>
std::vector<std::uint8_t> value_bytes(const Acc& acc) {
  std::vector<std::uint8_t> bytes(sizeof(Acc));
  std::memcpy(bytes.data(), &acc, sizeof(Acc));
  return bytes;
}
template <class T>
std::vector<std::uint8_t> value_bytes(const red::ArgAccumulator<T>& acc) {
  std::vector<std::uint8_t> bytes(sizeof(acc.index) + sizeof(T));
  std::memcpy(bytes.data(), &acc.index, sizeof(acc.index));
  std::memcpy(bytes.data() + sizeof(acc.index), &acc.value, sizeof(T));
  return bytes;
}

// Offsets of a box, row-major.
std::vector<std::uint64_t> offsets_of(std::span<const std::uint64_t> extents,
                                      std::span<const std::uint64_t> strides,
                                      std::uint64_t start = 0) {
  std::vector<std::uint64_t> out{start};
  for (std::size_t k = 0; k < extents.size(); ++k) {
    std::vector<std::uint64_t> next;
    for (std::uint64_t base : out)
      for (std::uint64_t i = 0; i < extents[k]; ++i)
        next.push_back(base + i * strides[k]);
    out = std::move(next);
  }
  return out;
}

template <class Kind>
void fold_alone(const Kind& kind, const red::ChunkLayout& layout, const std::byte* chunk,
                std::byte* slots, std::uint64_t count_before, bool holds_values) {
  using Acc = typename Kind::Acc;
  const auto sources = offsets_of(layout.kept_extents.span(), layout.kept_strides.span());
  const auto places =
      offsets_of(layout.kept_extents.span(), layout.slot_strides.span(), layout.first_slot);
  const auto run = offsets_of(layout.run_extents.span(), layout.run_strides.span());
  for (std::size_t e = 0; e < sources.size(); ++e) {
    std::byte* place = slots + places[e] * sizeof(Acc);
    Acc acc = holds_values ? red::load_slot<Acc>(place) : kind.init();
    std::uint64_t count = count_before;
    for (std::uint64_t offset : run)
      acc = kind.fold(acc, storage::load_item<typename Kind::Input>(chunk + sources[e] + offset),
                      count++);
    red::store_slot(place, acc);
  }
}

// One axis of a chunk: its extent, its stride in items, whether it is kept
// and, if so, its stride in output slots.
struct Axis {
  std::uint64_t extent;
  std::uint64_t stride;
  bool kept;
  std::uint64_t slot_stride = 0;
};

struct LayoutCase {
  const char* name;
  std::vector<Axis> axes;
  std::uint64_t first_slot = 0;
};

red::ChunkLayout layout_of(const LayoutCase& c, std::uint64_t itemsize) {
  red::ChunkLayout layout;
  for (const Axis& a : c.axes) {
    if (a.kept) {
      layout.kept_extents.push_back(a.extent);
      layout.kept_strides.push_back(a.stride * itemsize);
      layout.slot_strides.push_back(a.slot_stride);
    } else {
      layout.run_extents.push_back(a.extent);
      layout.run_strides.push_back(a.stride * itemsize);
    }
  }
  layout.first_slot = c.first_slot;
  return layout;
}

std::vector<LayoutCase> layout_cases() {
  std::vector<LayoutCase> cases;
  // Rows reduced along the last axis, as many rows as fill no group, one
  // group, and one group and a few more; odd run lengths.
  static const char* const kRows[] = {"1 row",  "2 rows", "3 rows", "4 rows", "5 rows",
                                      "6 rows", "7 rows", "8 rows", "9 rows"};
  for (std::uint64_t rows = 1; rows <= 9; ++rows)
    cases.push_back({kRows[rows - 1], {{rows, 7, true, 1}, {7, 1, false}}});
  cases.push_back({"17 rows of 13", {{17, 13, true, 1}, {13, 1, false}}});
  // Runs long enough to fold in lanes, with a few elements past the last lane.
  cases.push_back({"3 rows of 101", {{3, 101, true, 1}, {101, 1, false}}});
  cases.push_back({"no kept axis, lines of 37", {{2, 37, false}, {37, 1, false}}});
  cases.push_back({"kept and reduced axes alternating, within a larger output",
                   {{3, 30, true, 10}, {2, 15, false}, {3, 5, true, 1}, {5, 1, false}},
                   12});
  cases.push_back({"strided runs (a transposed chunk)", {{5, 18, false}, {9, 2, true, 1}}});
  cases.push_back({"rows with gaps", {{11, 8, true, 2}, {3, 2, false}}, 1});
  cases.push_back({"no kept axis", {{3, 4, false}, {4, 1, false}}});
  cases.push_back({"short kept lines", {{5, 6, false}, {6, 1, true, 1}}});
  cases.push_back({"kept lines of a group and more", {{3, 11, false}, {11, 1, true, 1}}});
  // A reduced leading axis over a kept line past one tile of accumulators:
  // several rows, and one row (blocks one row thick), whose elements alone
  // keep their bits in the first chunk.
  cases.push_back({"3 rows over a line of 300", {{3, 300, false}, {300, 1, true, 1}}});
  cases.push_back({"1 row over a line of 300", {{1, 300, false}, {300, 1, true, 1}}});
  cases.push_back({"kept lines within a larger output",
                   {{2, 30, true, 12}, {3, 10, false}, {10, 1, true, 1}},
                   1});
  // Bins: runs ending in short contiguous stretches laid back to back along
  // the kept line, lines long enough to fold together, past one tile of
  // accumulators, of stretches of every length up to the longest that folds
  // so (5 and 8 of a length not known when compiled) and one past it.
  cases.push_back(
      {"2x2 bins", {{3, 1200, true, 300}, {2, 600, false}, {300, 2, true, 1}, {2, 1, false}}});
  cases.push_back(
      {"3x3 bins", {{2, 630, true, 70}, {3, 210, false}, {70, 3, true, 1}, {3, 1, false}}});
  cases.push_back({"bins of 4 in a larger output",
                   {{2, 4 * 70, true, 80}, {70, 4, true, 1}, {4, 1, false}},
                   3});
  cases.push_back(
      {"2x2x2 bins",
       {{2, 1200, false}, {3, 400, true, 100}, {2, 200, false}, {100, 2, true, 1}, {2, 1, false}}});
  cases.push_back({"runs of 5 side by side", {{130, 5, true, 1}, {5, 1, false}}});
  cases.push_back(
      {"runs of 8 side by side", {{2, 8 * 66, true, 66}, {66, 8, true, 1}, {8, 1, false}}});
  cases.push_back({"runs of 9 side by side", {{70, 9, true, 1}, {9, 1, false}}});
  cases.push_back({"short lines of 2x2 bins",
                   {{5, 24, true, 6}, {2, 12, false}, {6, 2, true, 1}, {2, 1, false}}});
  cases.push_back({"2x2 bins into every other slot",
                   {{2, 280, true, 140}, {2, 140, false}, {70, 2, true, 2}, {2, 1, false}}});
  return cases;
}

template <class Kind>
class FoldChunk : public ::testing::Test {};

template <class T>
using MaxKind = red::ExtremumKind<T, true>;
template <class T>
using MinKind = red::ExtremumKind<T, false>;
using Kinds = ::testing::Types<
    red::SumKind<double>, red::SumKind<float>, red::SumKind<std::int32_t>,
    red::SumKind<Complex<float>>, red::ProductKind<double>, red::MeanKind<double>,
    red::MeanKind<std::int64_t>, red::MeanKind<std::uint32_t>, red::VarianceKind<double, false>,
    red::VarianceKind<Complex<double>, true>, MinKind<double>, MaxKind<float>,
    MinKind<std::uint8_t>, MinKind<bool>, red::ArgExtremumKind<double, true>,
    red::ArgExtremumKind<float, false>, red::ArgExtremumKind<std::int32_t, true>,
    red::ArgExtremumKind<std::uint16_t, false>, red::LogicalKind<true>, red::LogicalKind<false>,
    red::SumKind<std::int8_t>, red::ProductKind<std::int64_t>, red::BoundedMeanKind<std::int16_t>,
    red::BoundedMeanKind<bool>, MaxKind<double>, MinKind<std::int64_t>, red::MeanKind<float>,
    red::BoundedMeanKind<std::uint16_t>, red::VarianceKind<float, true>, MinKind<float>>;
TYPED_TEST_SUITE(FoldChunk, Kinds);

// Kinds that break the protocol are refused where a table is built; the kinds
// derived alike but intact are accepted, so each refusal has its own reason.
struct SameMean : red::MeanKind<std::int32_t> {};
struct InPlaceMean : red::MeanKind<std::int32_t> {
  static constexpr bool kInPlace = true;  // a 16-byte sum in an 8-byte slot
};
struct EmptyMean : red::MeanKind<double> {
  static constexpr bool kHasEmptyResult = true;  // without empty()
};
struct AxislessSum : red::SumKind<float> {
  using Args = double;
};
static_assert(red::ReductionKind<SameMean>);
static_assert(!red::ReductionKind<InPlaceMean>);
static_assert(!red::ReductionKind<EmptyMean>);
static_assert(!red::ReductionKind<AxislessSum>);

TYPED_TEST(FoldChunk, FoldsEveryOutputElementAsIfAlone) {
  using Kind = TypeParam;
  using T = typename Kind::Input;
  using Acc = typename Kind::Acc;
  const Kind kind{};
  for (const LayoutCase& c : layout_cases()) {
    SCOPED_TRACE(c.name);
    const red::ChunkLayout layout = layout_of(c, sizeof(T));
    std::uint64_t items = 1, slots = c.first_slot + 1, run = 1;
    for (const Axis& a : c.axes) {
      items += (a.extent - 1) * a.stride;
      slots += (a.extent - 1) * a.slot_stride;
      if (!a.kept) run *= a.extent;
    }
    // Two chunks in a row, the second continuing what the first folded;
    // slots not covered keep their bytes (1s, a valid bool too).
    std::vector<std::byte> ours(slots * sizeof(Acc), std::byte{1});
    std::vector<std::byte> alone = ours;
    for (std::uint64_t chunk_index = 0; chunk_index < 2; ++chunk_index) {
      std::vector<std::byte> chunk(items * sizeof(T));
      for (std::uint64_t i = 0; i < items; ++i) {
        const T x = element<T>(chunk_index * items + i);
        std::memcpy(chunk.data() + i * sizeof(T), &x, sizeof(T));
      }
      const bool holds_values = chunk_index > 0;
      red::fold_chunk(kind, layout, chunk.data(), ours.data(), chunk_index * run, holds_values);
      fold_alone(kind, layout, chunk.data(), alone.data(), chunk_index * run, holds_values);
    }
    for (std::uint64_t s = 0; s < slots; ++s) {
      const auto at = [&](const std::vector<std::byte>& v) {
        return value_bytes(red::load_slot<Acc>(v.data() + s * sizeof(Acc)));
      };
      EXPECT_EQ(at(ours), at(alone)) << "slot " << s;
    }
  }
}

// Float extrema along kept lines, with NaNs of other bits than the canonical
// one among signed zeros: an element alone (one row, first chunk) keeps its
// bits, and a NaN met past the first element gives the canonical NaN.
template <class Kind>
class ExtremumLine : public ::testing::Test {};
using FloatExtrema =
    ::testing::Types<MaxKind<double>, MinKind<double>, MaxKind<float>, MinKind<float>>;
TYPED_TEST_SUITE(ExtremumLine, FloatExtrema);

TYPED_TEST(ExtremumLine, KeepsLoneBitsAndCanonicalNan) {
  using Kind = TypeParam;
  using T = typename Kind::Input;
  const Kind kind{};
  const T values[] = {-std::numeric_limits<T>::quiet_NaN(), T(-0.0), T(0.0), T(2.5), T(-3.0),
                      std::numeric_limits<T>::quiet_NaN(),  T(0.0),  T(-0.0)};
  for (const std::uint64_t rows : {1, 2, 5}) {
    SCOPED_TRACE(rows);
    const LayoutCase c{"rows over a line", {{rows, 300, false}, {300, 1, true, 1}}};
    const red::ChunkLayout layout = layout_of(c, sizeof(T));
    std::vector<std::byte> ours(300 * sizeof(T)), alone = ours;
    for (std::uint64_t chunk_index = 0; chunk_index < 2; ++chunk_index) {
      std::vector<std::byte> chunk(rows * 300 * sizeof(T));
      for (std::uint64_t i = 0; i < rows * 300; ++i) {
        const T x = values[(i * 7 + i / 300 + chunk_index * 3) % std::size(values)];
        std::memcpy(chunk.data() + i * sizeof(T), &x, sizeof(T));
      }
      red::fold_chunk(kind, layout, chunk.data(), ours.data(), chunk_index * rows, chunk_index > 0);
      fold_alone(kind, layout, chunk.data(), alone.data(), chunk_index * rows, chunk_index > 0);
      EXPECT_EQ(ours, alone) << "chunk " << chunk_index;
    }
  }
}

}  // namespace
