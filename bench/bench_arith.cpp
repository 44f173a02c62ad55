// Binary arithmetic read throughput against its floor: the plain reads of both
// operands (what every node read does first) and a bare kernel loop over memory
// already in cache. Usage: bench_arith [items, default 4194304]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "bench_harness.hpp"
#include "nuv/ops/cmp/cmp.hpp"
#include "nuv/ops/op2/arith.hpp"
#include "nuv/ops/registry.hpp"
#include "nuv/storage/plain.hpp"
#include "nuv/util/aligned_vec.hpp"

using namespace nuv;
using bench::best_ns;
using bench::kRegion;
using bench::Operand;
using bench::read_regions;
using Clock = std::chrono::steady_clock;

namespace {

// Builds a one-dimensional array of n hashed values, with the seed shifting the sequence so the
// two operands of a run differ. The vector's shared_ptr goes into the storage beside the raw data
// pointer, because the local handle ends when this function returns.
template <class T>
storage::ArrayStorageAny plain(std::uint64_t n, std::uint32_t seed) {
  auto values = std::make_shared<std::vector<T>>(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    // Unsigned arithmetic wraps modulo 2^32, so large indices are fine. For i = 1 and seed = 1, k
    // is 2654435762 and the last branch stores 762 + 1 = 763 before narrowing to T. The + 1 keeps
    // the i64 and f64 divisors at 1 to 1000, never zero.
    const std::uint32_t k = static_cast<std::uint32_t>(i) * 2654435761u + seed;
    // The top ten bits of k fill the mantissa above 0x3C00, which is 1.0 in half precision, so the
    // values lie in [1, 2).
    if constexpr (std::same_as<T, Half>) {
      (*values)[i] = Half{static_cast<std::uint16_t>(0x3C00 + (k >> 22))};
    } else if constexpr (std::same_as<T, Complex<float>>) {
      (*values)[i] = {float(k % 1000) + 1, float(k % 77) - 30};
    } else {
      (*values)[i] = static_cast<T>(k % 1000 + 1);
    }
  }
  const std::uint64_t shape[] = {n};
  const std::uint64_t strides[] = {sizeof(T)};
  const auto* data = reinterpret_cast<const std::byte*>(values->data());
  return storage::make_any<storage::Plain>(values, data, shape, strides, Ty<T>::dtype());
}

// Kernel has to be the operation that the table holds for T, otherwise the bare loop and the node
// read time different work.
template <class T, class Kernel>
void run(const char* name, const ops::common::OpDescriptor<2>& table, std::uint64_t n) {
  const auto a = plain<T>(n, 1);
  const auto b = plain<T>(n, 7);
  const storage::ArrayStorageAny node =
      ops::common::dispatch_args(table, std::array<Operand, 2>{Operand{a}, Operand{b}}, {});
  storage::ReadContext ctx;
  AlignedBytes out(128);
  out.resize_uninit(kRegion * 16);
  const double reads = best_ns(
      [&] {
        read_regions(a, n, out, ctx);
        read_regions(b, n, out, ctx);
      },
      n);
  const double computed = best_ns([&] { read_regions(node, n, out, ctx); }, n);
  // The bare loop runs over the first region of each operand.
  std::vector<T> x(kRegion), y(kRegion);
  // With fewer than kRegion items only n are loaded, and the loop below then stops at n too.
  const storage::IndexRange first[] = {{0, std::min(kRegion, n)}};
  a.read_data(first, {reinterpret_cast<std::byte*>(x.data()), first[0].len() * sizeof(T)}, ctx);
  b.read_data(first, {reinterpret_cast<std::byte*>(y.data()), first[0].len() * sizeof(T)}, ctx);
  using U = std::invoke_result_t<Kernel, T, T>;
  // A plain array rather than std::vector, which would pack the results into bits if the kernel
  // returns bool.
  const auto bare = std::make_unique<U[]>(kRegion);
  const double loop = best_ns(
      [&] {
        // start only counts off the n items; x and y are indexed from zero in each round, so the
        // operands stay in cache.
        for (std::uint64_t start = 0; start < n; start += kRegion) {
          const std::uint64_t len = std::min(kRegion, n - start);
          for (std::uint64_t i = 0; i < len; ++i)
            bare[i] = Kernel{}(x[i], y[i]);
        }
      },
      n);
  // A ratio near 1 means the node costs little beyond its parts: reads 0.20, kernel 0.10 and node
  // read 0.33 give 1.10.
  std::printf("%-20s %9.2f %9.2f %9.2f %12.2f\n", name, reads, loop, computed,
              computed / (reads + loop));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ops;
  const std::uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : (1u << 22);
  std::printf("%-20s %9s %9s %9s %12s   (ns per item)\n", "operation", "reads", "kernel",
              "node read", "ratio");
  run<float, op2::AddKernel>("add f32", nuv::ops::dispatch_table<"add", 2>(), n);
  run<std::int32_t, op2::MulKernel>("multiply i32", nuv::ops::dispatch_table<"multiply", 2>(), n);
  run<std::uint8_t, op2::AddKernel>("add u8", nuv::ops::dispatch_table<"add", 2>(), n);
  run<double, op2::DivKernel>("divide f64", nuv::ops::dispatch_table<"divide", 2>(), n);
  run<std::int64_t, op2::DivKernel>("floor_divide i64",
                                    nuv::ops::dispatch_table<"floor_divide", 2>(), n);
  run<Half, op2::AddKernel>("add f16", nuv::ops::dispatch_table<"add", 2>(), n);
  run<Complex<float>, op2::MulKernel>("multiply c64", nuv::ops::dispatch_table<"multiply", 2>(), n);
  run<float, cmp::LessKernel>("less f32", nuv::ops::dispatch_table<"less", 2>(), n);
  run<float, cmp::MinimumKernel>("minimum f32", nuv::ops::dispatch_table<"minimum", 2>(), n);
  return 0;
}
