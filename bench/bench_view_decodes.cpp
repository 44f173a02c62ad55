// Reductions over reshapes and stacks of a compressed source, over ranks, k
// and element types: the blocks each read decodes per source block, and the
// time against a plain read of the source in the same run. A source of about
// `MiB` (default 64) per case, default layout, default read context.
// Usage: bench_view_decodes [MiB]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "nuv/array.hpp"
#include "nuv/ops/reduction/accumulate.hpp"
#include "nuv/ops/reduction/table.hpp"
#include "nuv/ops/shape_ops/reshape.hpp"
#include "nuv/ops/shape_ops/slice.hpp"
#include "nuv/ops/shape_ops/stack.hpp"
#include "nuv/read/job.hpp"
#include "nuv/storage/compressed.hpp"
#include "nuv/storage/plain.hpp"

using namespace nuv;
namespace red = nuv::ops::reduction;
namespace so = nuv::ops::shape_ops;
using storage::ArrayStorageAny;
using U64s = std::vector<std::uint64_t>;

namespace {

// Fills an array with a repeatable pattern, wraps it as a plain node and returns its compressed
// form. Element i = 1 gets 761 * 0.1 + 1 = 77.1, so the data varies between neighbours yet is the
// same in every run.
template <class T>
ArrayStorageAny source_of(const U64s& shape) {
  std::uint64_t n = 1;
  for (auto e : shape)
    n *= e;
  auto bytes = std::make_shared<std::vector<T>>(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const double v =
        static_cast<double>((i * 2654435761u) % 1000) * 0.1 + static_cast<double>(i % 977);
    if constexpr (std::is_same_v<T, Half>) {
      (*bytes)[i] = f32_to_f16(static_cast<float>(v));
    } else {
      (*bytes)[i] = static_cast<T>(v);
    }
  }
  const DimDyn strides = storage::contiguous_strides(shape, sizeof(T));
  const auto* data = reinterpret_cast<const std::byte*>(bytes->data());
  // The aliasing shared_ptr ties the vector's lifetime to the node, so the raw `data` pointer
  // stays valid after `bytes` goes out of scope.
  const ArrayStorageAny plain = storage::make_any<storage::Plain>(
      std::shared_ptr<const void>(bytes, bytes.get()), data, shape, strides.span(), Ty<T>::dtype());
  storage::ReadContext ctx;
  return Array(plain).compact_with(storage::ArrayParams{}, ctx).storage();
}

struct Measure {
  double seconds;
  std::uint64_t decodes;
};

// Reads the whole node three times into one buffer and returns the fastest time, with the decode
// count of the last round.
Measure measure(const ArrayStorageAny& node) {
  std::uint64_t bytes = node.dtype().itemsize();
  for (auto e : node.shape())
    bytes *= e;
  std::vector<std::byte> out(bytes + 64);
  // Rounds the start up to a 64-byte boundary. An address ending in 0x10 moves up 48 bytes to
  // 0x40; the shift is at most 63, which the 64 spare bytes above cover.
  auto* aligned = reinterpret_cast<std::byte*>((reinterpret_cast<std::uintptr_t>(out.data()) + 63) &
                                               ~std::uintptr_t{63});
  const storage::RegionVec region = storage::full_region(node.shape());
  double best = 1e300;
  std::uint64_t decodes = 0;
  for (int r = 0; r < 3; ++r) {
    // A fresh context per round keeps the decode count that of a single read instead of a running
    // sum.
    storage::ReadContext ctx;
    const auto start = std::chrono::steady_clock::now();
    {
      // As numpy() reads: one job, whose reduction outputs are kept.
      const read::Job job(ctx);
      Array(node).to_ndarray_buf(region.span(), std::span<std::byte>(aligned, bytes), ctx);
    }
    // The clock stops after the inner scope has closed, so tearing down the job is part of the
    // measured time.
    best = std::min(
        best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    decodes = ctx.counts().decoded_blocks;
  }
  return {best, decodes};
}

// Selects rows [start, end) of axis 0 with step 1; the other axes keep what `resize` put in the
// spec.
ArrayStorageAny rows(const ArrayStorageAny& a, std::uint64_t start, std::uint64_t end) {
  so::SliceSpec spec;
  spec.resize(a.ndim());
  spec[0] = so::DimSlice{static_cast<std::int64_t>(start), static_cast<std::int64_t>(end), 1};
  return storage::make_any<so::Slice>(a, spec.span());
}

template <class T>
void run(const char* type, std::uint64_t mib) {
  for (const std::size_t rank : {2, 3, 4}) {
    const std::uint64_t items = mib * (1u << 20) / sizeof(T);
    // The leading extent 480 divides evenly by each k below (480 / 16 = 30), and the last axis
    // takes what remains, rounded down. For 64 MiB of float, rank 3 gives {480, 96, 364}, slightly
    // under the requested size.
    const U64s shape = rank == 2   ? U64s{480, items / 480}
                       : rank == 3 ? U64s{480, 96, items / 480 / 96}
                                   : U64s{480, 8, 48, items / 480 / 384};
    const ArrayStorageAny a = source_of<T>(shape);
    const std::uint64_t nblocks = a.as_compact()->table().nblocks();
    const Measure plain = measure(a);
    for (const std::uint64_t k : {2, 4, 8, 12, 16}) {
      const std::uint64_t n = shape[0] / k;
      U64s reshaped = shape;
      // Axis 0 is split into k groups of n rows: with k = 4, {480, 34952} becomes {4, 120, 34952}.
      // A mean over the new axis 0 then combines rows that lie n apart in the source.
      reshaped[0] = n;
      reshaped.insert(reshaped.begin(), k);
      std::vector<ArrayStorageAny> parts;
      for (std::uint64_t i = 0; i < k; ++i)
        parts.push_back(rows(a, i * n, (i + 1) * n));
      // Both views describe the same elements, one as a reshape of the source and one as a stack
      // of k row slices, so their figures can be compared directly.
      const std::vector<std::pair<std::string, ArrayStorageAny>> views = {
          {"mean(reshape, 0)", storage::make_any<so::Reshape>(rows(a, 0, k * n), reshaped)},
          {"mean(stack, 0)", storage::make_any<so::Stack>(parts, 0)},
      };
      for (const auto& [name, view] : views) {
        const ArrayStorageAny mean =
            red::construct_reduction<red::MeanKind<T>>({view}, red::AxesArgs{U64s{0}});
        const Measure m = measure(mean);
        // Decodes are divided by the source's block count: 1.00 means as many decodes as there are
        // blocks, 2.00 twice as many.
        std::printf("%-8s %zu-D k=%-3llu %-18s %8.1f ms %6.2fx plain  %6.2f decodes per block\n",
                    type, rank, static_cast<unsigned long long>(k), name.c_str(), m.seconds * 1e3,
                    m.seconds / plain.seconds, static_cast<double>(m.decodes) / nblocks);
        std::fflush(stdout);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
  run<float>("float32", mib);
  run<double>("float64", mib);
  run<Half>("float16", mib);
  run<std::int16_t>("int16", mib);
  run<std::uint8_t>("uint8", mib);
  return 0;
}
