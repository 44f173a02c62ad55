// The fold of one reduction chunk alone, without reading or decoding: a
// (32, 256) chunk (the default block of an f64 array) reduced along its last
// axis (each output element folds a run of its own) against along its first
// (neighbouring output elements advance together), in ns per element and as
// a ratio, for the accumulators of every kind of reduction.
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

red::ChunkLayout layout_along(bool last_axis, std::uint64_t itemsize) {
  red::ChunkLayout layout;
  const auto axis = [&](bool kept, std::uint64_t extent, std::uint64_t stride) {
    if (kept) {
      layout.kept_extents.push_back(extent);
      layout.kept_strides.push_back(stride * itemsize);
      layout.slot_strides.push_back(1);
    } else {
      layout.run_extents.push_back(extent);
      layout.run_strides.push_back(stride * itemsize);
    }
  };
  axis(last_axis, kRows, kCols);
  axis(!last_axis, kCols, 1);
  return layout;
}

// The same chunk folded `chunks` times in a row, as the chunks along the
// reduced axis of one sweep are.
template <class Kind>
double ns_per_element(bool last_axis, std::uint64_t chunks) {
  using T = typename Kind::Input;
  using Acc = typename Kind::Acc;
  std::vector<std::byte> chunk(kRows * kCols * sizeof(T));
  for (std::uint64_t i = 0; i < kRows * kCols; ++i) {
    const std::uint32_t k = static_cast<std::uint32_t>(i) * 2654435761u;
    const T x = static_cast<T>(static_cast<std::int64_t>(k % 1000) - 500);
    std::memcpy(chunk.data() + i * sizeof(T), &x, sizeof(T));
  }
  const red::ChunkLayout layout = layout_along(last_axis, sizeof(T));
  const std::uint64_t run = last_axis ? kCols : kRows;
  std::vector<std::byte> slots((last_axis ? kRows : kCols) * sizeof(Acc));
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
  const double along_last = ns_per_element<Kind>(true, chunks);
  const double along_first = ns_per_element<Kind>(false, chunks);
  std::printf("%-22s %12.3f %12.3f %8.2f\n", name, along_last, along_first,
              along_last / along_first);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t chunks = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2048;
  std::printf("%-22s %12s %12s %8s\n", "kind", "axis 1 ns/el", "axis 0 ns/el", "1 / 0");
  row<red::SumKind<double>>("sum f64", chunks);
  row<red::SumKind<std::int32_t>>("sum i32", chunks);
  row<red::MeanKind<double>>("mean f64", chunks);
  row<red::MeanKind<std::int32_t>>("mean i32 (exact)", chunks);
  row<red::VarianceKind<double, false>>("var f64", chunks);
  row<red::VarianceKind<std::int32_t, false>>("var i32", chunks);
  row<red::ExtremumKind<double, false>>("min f64", chunks);
  row<red::ExtremumKind<std::int32_t, false>>("min i32", chunks);
  row<red::ArgExtremumKind<double, true>>("argmax f64", chunks);
  row<red::ArgExtremumKind<std::int32_t, true>>("argmax i32", chunks);
  row<red::LogicalKind<true>>("any bool", chunks);
  return 0;
}
