// Unary element-wise read throughput against its floor: the plain read of the
// operand (what every node read does first) and a bare kernel loop over memory
// already in cache. Usage: bench_unary [items, default 4194304]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "bench_harness.hpp"
#include "nuv/ops/classification.hpp"
#include "nuv/ops/complex.hpp"
#include "nuv/ops/op1/kernels.hpp"
#include "nuv/ops/op1/log.hpp"
#include "nuv/ops/op1/op1.hpp"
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

// Builds the operand from hashed indices, with negative values for the signed and complex types so
// that sign-dependent kernels meet both cases. The storage receives the shared_ptr as well as the
// data pointer, as the local handle does not outlast the call.
template <class T>
storage::ArrayStorageAny plain(std::uint64_t n) {
  auto values = std::make_shared<std::vector<T>>(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint32_t k = static_cast<std::uint32_t>(i) * 2654435761u;
    // The top eleven bits of k added to 0x3000 span 0x3000 to 0x37FF, which in half precision is
    // 0.125 up to just below 0.5.
    if constexpr (std::same_as<T, Half>) {
      (*values)[i] = Half{static_cast<std::uint16_t>(0x3000 + (k >> 21))};
    } else if constexpr (std::same_as<T, Complex<float>>) {
      (*values)[i] = {float(k % 1000) - 500, float(k % 77) - 30};
    } else {
      (*values)[i] = static_cast<T>(static_cast<std::int64_t>(k % 1000) - 500) / T(7);
    }
  }
  const std::uint64_t shape[] = {n};
  const std::uint64_t strides[] = {sizeof(T)};
  const auto* data = reinterpret_cast<const std::byte*>(values->data());
  return storage::make_any<storage::Plain>(values, data, shape, strides, Ty<T>::dtype());
}

// Extra carries an operation's additional arguments and is deduced from both the table and the
// last parameter, so the two must agree; operations without any use NoExtra. Kernel has to match
// the table's operation for T, or the bare loop is no floor for the node read.
template <class T, class Kernel, class Extra = ops::common::NoExtra>
void run(const char* name, const ops::common::OpDescriptor<1, Extra>& table, std::uint64_t n,
         Extra extra = {}) {
  const auto a = plain<T>(n);
  const storage::ArrayStorageAny node =
      ops::common::dispatch_args(table, std::array<Operand, 1>{Operand{a}}, std::move(extra));
  storage::ReadContext ctx;
  AlignedBytes out(128);
  out.resize_uninit(kRegion * 16);
  const double reads = best_ns([&] { read_regions(a, n, out, ctx); }, n);
  const double computed = best_ns([&] { read_regions(node, n, out, ctx); }, n);
  std::vector<T> x(kRegion);
  // Loads one region of the operand, or all of it when n is smaller, for the bare loop to reuse.
  const storage::IndexRange first[] = {{0, std::min(kRegion, n)}};
  a.read_data(first, {reinterpret_cast<std::byte*>(x.data()), first[0].len() * sizeof(T)}, ctx);
  using U = std::invoke_result_t<Kernel, T>;
  // The result type can differ from T, as for the magnitude of a complex number. An array also
  // keeps bool results as whole bytes, unlike std::vector<bool>.
  const auto bare = std::make_unique<U[]>(kRegion);
  const double loop = best_ns(
      [&] {
        // Repeats the same cached region until n kernel calls are made, so dividing by n gives a
        // per-item time comparable with the two reads.
        for (std::uint64_t start = 0; start < n; start += kRegion) {
          const std::uint64_t len = std::min(kRegion, n - start);
          for (std::uint64_t i = 0; i < len; ++i)
            bare[i] = Kernel{}(x[i]);
        }
      },
      n);
  // There is one operand, so its read counts once: 0.10 for the read, 0.30 for the kernel and 0.50
  // for the node give 1.25.
  std::printf("%-20s %9.2f %9.2f %9.2f %12.2f\n", name, reads, loop, computed,
              computed / (reads + loop));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ops;
  const std::uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : (1u << 22);
  std::printf("%-20s %9s %9s %9s %12s   (ns per item)\n", "operation", "reads", "kernel",
              "node read", "ratio");
  run<float, op1::NegKernel>("negative f32", nuv::ops::dispatch_table<"negative", 1>(), n);
  run<std::int32_t, op1::AbsKernel>("absolute i32", nuv::ops::dispatch_table<"absolute", 1>(), n);
  run<double, op1::SignKernel>("sign f64", nuv::ops::dispatch_table<"sign", 1>(), n);
  run<float, op1::SqrtKernel>("sqrt f32", nuv::ops::dispatch_table<"sqrt", 1>(), n);
  run<double, op1::ExpKernel>("exp f64", nuv::ops::dispatch_table<"exp", 1>(), n);
  // This table's type includes LogArgs, so a LogArgs value must be passed along.
  run<float, op1::LnKernel>("log f32", nuv::ops::dispatch_table<"log", 1, op1::log::LogArgs>(), n,
                            op1::log::LogArgs{});
  run<float, op1::RoundKernel>("round f32", nuv::ops::dispatch_table<"round", 1>(), n);
  run<Half, op1::SinKernel>("sin f16", nuv::ops::dispatch_table<"sin", 1>(), n);
  run<Complex<float>, op1::AbsKernel>("absolute c64", nuv::ops::dispatch_table<"absolute", 1>(), n);
  run<double, classification::IsNanKernel>("is_nan f64", nuv::ops::dispatch_table<"is_nan", 1>(),
                                           n);
  // RealKernel is parameterised by the component type, float, while the operand's element type
  // stays Complex<float>.
  run<Complex<float>, complex::RealKernel<float>>("real c64", nuv::ops::dispatch_table<"real", 1>(),
                                                  n);
  return 0;
}
