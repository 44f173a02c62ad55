// Cast read throughput against its floor: the plain read of the same source
// regions (what every cast read does first) and a bare conversion loop over
// memory already in cache. Usage: bench_cast [items, default 4194304]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "nuv/ops/cast.hpp"
#include "nuv/storage/plain.hpp"
#include "nuv/util/aligned_vec.hpp"
#include "bench_harness.hpp"

using namespace nuv;
using bench::best_ns;
using bench::kRegion;
using bench::read_regions;
using Clock = std::chrono::steady_clock;

namespace {




// Times three things over the same n values: reading the source, reading it through the cast node,
// and converting it in a bare loop. S and T alone choose the conversion, both in cast_to through
// their dtypes and in convert.
template <class S, class T>
void run(const char* name, std::uint64_t n) {
  auto values = std::make_shared<std::vector<S>>(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    // The multiplier is odd, so its low 16 bits run through all 65536 half patterns in any 65536
    // consecutive indices, infinities and NaNs included.
    if constexpr (std::same_as<S, Half>) {
      (*values)[i] = Half{static_cast<std::uint16_t>(i * 40503u)};
    } else {
      (*values)[i] = static_cast<S>((static_cast<double>(i % 2001) - 1000.0) * 37.25);
    }
  }
  const std::uint64_t shape[] = {n};
  const std::uint64_t strides[] = {sizeof(S)};
  const auto* data = reinterpret_cast<const std::byte*>(values->data());
  const storage::ArrayStorageAny source =
      storage::make_any<storage::Plain>(values, data, shape, strides, Ty<S>::dtype());
  // The result is dereferenced unchecked, so each pair listed in main must be one that cast_to
  // accepts.
  const storage::ArrayStorageAny cast = *ops::cast::cast_to(source, Ty<T>::dtype());
  storage::ReadContext ctx;
  AlignedBytes out(128);
  // Sixteen bytes per item fit Complex<double>, the widest element read here.
  out.resize_uninit(kRegion * 16);
  const double plain = best_ns([&] { read_regions(source, n, out, ctx); }, n);
  const double casted = best_ns([&] { read_regions(cast, n, out, ctx); }, n);
  // T is bool in one row, and std::vector<bool> would time bit packing instead of plain stores.
  const auto bare = std::make_unique<T[]>(kRegion);
  const double loop = best_ns(
      [&] {
        for (std::uint64_t start = 0; start < n; start += kRegion) {
          const std::uint64_t len = std::min(kRegion, n - start);
          for (std::uint64_t i = 0; i < len; ++i)
            bare[i] = ops::cast::convert<T>((*values)[start + i]);
        }
      },
      n);
  // Read 0.30 plus convert 0.20 against a cast read of 0.60 prints 1.20, the cast node's overhead
  // factor.
  std::printf("%-16s %9.2f %9.2f %9.2f %12.2f\n", name, plain, loop, casted,
              casted / (plain + loop));
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : (1u << 22);
  std::printf("%-16s %9s %9s %9s %12s   (ns per item)\n", "cast", "read", "convert", "cast read",
              "ratio");
  run<double, std::int32_t>("f64 -> i32", n);
  run<double, float>("f64 -> f32", n);
  run<float, Half>("f32 -> f16", n);
  run<Half, float>("f16 -> f32", n);
  run<Half, std::int16_t>("f16 -> i16", n);
  run<std::int8_t, std::uint8_t>("i8 -> u8", n);
  run<std::int64_t, double>("i64 -> f64", n);
  run<std::uint64_t, float>("u64 -> f32", n);
  run<double, bool>("f64 -> bool", n);
  run<Complex<double>, Complex<float>>("c128 -> c64", n);
  return 0;
}
