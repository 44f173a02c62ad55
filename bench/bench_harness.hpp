// What the node-read benchmarks share: best-of-five timing per item and a read
// of a node region by region, as a chunked materialisation does.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "nuv/ops/common/dispatch.hpp"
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
                         storage::ReadContext& ctx) {
  const std::uint64_t size = node.dtype().itemsize();
  for (std::uint64_t start = 0; start < n; start += kRegion) {
    const std::uint64_t len = std::min(kRegion, n - start);
    const storage::IndexRange region[] = {{start, start + len}};
    node.read_data(region, {out.data(), len * size}, ctx);
  }
}

// An array as dispatch takes it, already of the element type the chosen entry
// wants (the benchmarks pick their tables' own types), so it passes unchanged.
struct Operand {
  storage::ArrayStorageAny array;
};
inline ops::common::RankPrecision dispatch_rank(const Operand& op) {
  return ops::common::dtype_rank_precision(op.array.dtype());
}
inline std::string dispatch_type_name(const Operand& op) {
  return op.array.dtype().text();
}
inline storage::ArrayStorageAny dispatch_convert(Operand&& op, DtypeScalarKind) {
  return std::move(op.array);
}

}  // namespace nuv::bench
