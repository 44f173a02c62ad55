// What the node-read benchmarks share: best-of-five timing per item and a read
// of a node region by region, as a chunked materialisation does.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>

#include "nuv/storage/core.hpp"
#include "nuv/util/aligned_vec.hpp"

namespace nuv::bench {

inline constexpr std::uint64_t kRegion = 4096;  // items per read

inline double best_ns(const std::function<void()>& f, std::uint64_t items) {
  using Clock = std::chrono::steady_clock;
  double best = 1e30;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best * 1e9 / static_cast<double>(items);
}

// Reads the node region by region into one cache-sized buffer.
inline void read_regions(const storage::ArrayStorage& node, std::uint64_t n, AlignedBytes& out,
                         codec::ReadContext& ctx) {
  const std::uint64_t size = node.dtype().itemsize();
  for (std::uint64_t start = 0; start < n; start += kRegion) {
    const std::uint64_t len = std::min(kRegion, n - start);
    const storage::IndexRange region[] = {{start, start + len}};
    node.read_data(region, {out.data(), len * size}, ctx);
  }
}

}  // namespace nuv::bench
