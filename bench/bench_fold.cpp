// The fold of one reduction chunk alone, without reading or decoding: a
// (32, 256) chunk (the default block of an f64 array) reduced along its last
// axis (each output element folds a run of its own) against along its first
// (neighbouring output elements advance together), in ns per element and as
// a ratio, and in bins of 2x2 (a reshape to (16, 2, 128, 2) reduced along
// its axes of 2), for the accumulators of every kind of reduction.
// Usage: bench_fold [chunks, default 2048]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_harness.hpp"
#include "nuv/ops/reduction/accumulate.hpp"
#include "nuv/ops/reduction/extremum.hpp"
#include "nuv/ops/reduction/reduction_op.hpp"
#include "nuv/ops/reduction/variance.hpp"

using namespace nuv;
namespace red = nuv::ops::reduction;

namespace {

constexpr std::uint64_t kRows = 32;
constexpr std::uint64_t kCols = 256;

enum class Along { kLastAxis, kFirstAxis, kBins };

red::ChunkLayout layout_along(Along along, std::uint64_t itemsize) {
  red::ChunkLayout layout;
  const auto axis = [&](bool kept, std::uint64_t extent, std::uint64_t stride,
                        std::uint64_t slot_stride) {
    if (kept) {
      layout.kept_extents.push_back(extent);
      layout.kept_strides.push_back(stride * itemsize);
      layout.slot_strides.push_back(slot_stride);
    } else {
      layout.run_extents.push_back(extent);
      layout.run_strides.push_back(stride * itemsize);
    }
  };
  if (along == Along::kBins) {
    axis(true, kRows / 2, 2 * kCols, kCols / 2);
    axis(false, 2, kCols, 0);
    axis(true, kCols / 2, 2, 1);
    axis(false, 2, 1, 0);
    return layout;
  }
  const bool last_axis = along == Along::kLastAxis;
  axis(last_axis, kRows, kCols, 1);
  axis(!last_axis, kCols, 1, 1);
  return layout;
}

// The same chunk folded `chunks` times in a row, as the chunks along the
// reduced axis of one sweep are.
template <class Kind>
double ns_per_element(Along along, std::uint64_t chunks) {
  using T = typename Kind::Input;
  using Acc = typename Kind::Acc;
  std::vector<std::byte> chunk(kRows * kCols * sizeof(T));
  for (std::uint64_t i = 0; i < kRows * kCols; ++i) {
    const std::uint32_t k = static_cast<std::uint32_t>(i) * 2654435761u;
    const T x = static_cast<T>(static_cast<std::int64_t>(k % 1000) - 500);
    std::memcpy(chunk.data() + i * sizeof(T), &x, sizeof(T));
  }
  const red::ChunkLayout layout = layout_along(along, sizeof(T));
  const std::uint64_t run = along == Along::kLastAxis ? kCols : along == Along::kBins ? 4 : kRows;
  std::vector<std::byte> slots(kRows * kCols / run * sizeof(Acc));
  const Kind kind{};
  return bench::best_ns(
      [&] {
        for (std::uint64_t c = 0; c < chunks; ++c)
          red::fold_chunk(kind, layout, chunk.data(), slots.data(), c * run, c > 0);
      },
      chunks * kRows * kCols);
}

template <class Kind>
void row(const char* name, std::uint64_t chunks) {
  const double along_last = ns_per_element<Kind>(Along::kLastAxis, chunks);
  const double along_first = ns_per_element<Kind>(Along::kFirstAxis, chunks);
  const double in_bins = ns_per_element<Kind>(Along::kBins, chunks);
  std::printf("%-22s %12.3f %12.3f %8.2f %12.3f\n", name, along_last, along_first,
              along_last / along_first, in_bins);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t chunks = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2048;
  std::printf("%-22s %12s %12s %8s %12s\n", "kind", "axis 1 ns/el", "axis 0 ns/el", "1 / 0",
              "2x2 ns/el");
  row<red::SumKind<double>>("sum f64", chunks);
  row<red::SumKind<std::int32_t>>("sum i32", chunks);
  row<red::MeanKind<double>>("mean f64", chunks);
  row<red::MeanKind<float>>("mean f32", chunks);
  row<red::BoundedMeanKind<std::uint16_t>>("mean u16 (bounded)", chunks);
  row<red::MeanKind<std::int32_t>>("mean i32 (exact)", chunks);
  row<red::VarianceKind<double, false>>("var f64", chunks);
  row<red::VarianceKind<std::int32_t, false>>("var i32", chunks);
  row<red::ExtremumKind<double, false>>("min f64", chunks);
  row<red::ExtremumKind<double, true>>("max f64", chunks);
  row<red::ExtremumKind<std::int32_t, false>>("min i32", chunks);
  row<red::ArgExtremumKind<double, true>>("argmax f64", chunks);
  row<red::ArgExtremumKind<std::int32_t, true>>("argmax i32", chunks);
  row<red::LogicalKind<true>>("any bool", chunks);
  return 0;
}
