// Compaction and decode throughput of nuv against the raw limit: the same
// shuffle and zstd calls on the same block bytes, with no nuv machinery; then
// the shuffle filters alone on one block, per kernel set this CPU runs.
// Usage: bench_codec [MiB per array, default 256]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <zstd.h>

#include "nuv/array.hpp"
#include "nuv/codec/filter/filter.hpp"
#include "nuv/codec/filter/shuffle_kernels.hpp"
#include "nuv/codec/zstd.hpp"
#include "nuv/storage/plain.hpp"
#include "nuv/util/aligned_vec.hpp"

using namespace nuv;
using Clock = std::chrono::steady_clock;

namespace {

// Keeps the fastest of the repeats, which drops first-run costs and interference from other work.
// f must therefore be repeatable and leave the same result each time.
double seconds_of(const std::function<void()>& f, int repeats = 3) {
  double best = 1e30;
  for (int i = 0; i < repeats; ++i) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

// Owns the input bytes. The arrays built in main only borrow them, so a Dataset must outlive its
// array and its buffer must not be resized meanwhile.
struct Dataset {
  std::string name;
  Dtype dtype;
  AlignedBytes bytes{128};
};

// A slow sine of amplitude 100 with noise of deviation 0.01: neighbouring values mostly agree in
// their high bytes and differ in the low ones, which is the pattern a byte shuffle separates. The
// fixed seed repeats the same input on each run.
Dataset make_f64(std::uint64_t n) {
  Dataset d{"f64 smooth+noise", Dtype::scalar(DtypeScalarKind::F64)};
  d.bytes.resize_uninit(n * 8);
  auto* v = reinterpret_cast<double*>(d.bytes.data());
  std::mt19937_64 rng(42);
  std::normal_distribution<double> noise(0.0, 0.01);
  for (std::uint64_t i = 0; i < n; ++i)
    v[i] = std::sin(i * 1e-4) * 100.0 + noise(rng);
  return d;
}

// Values from -100 to 100 fit in one byte, so the other three are pure sign extension: 5 is 05 00
// 00 00 and -5 is FB FF FF FF in little-endian order. Shuffling gathers these into long,
// compressible runs.
Dataset make_i32(std::uint64_t n) {
  Dataset d{"i32 small values", Dtype::scalar(DtypeScalarKind::I32)};
  d.bytes.resize_uninit(n * 4);
  auto* v = reinterpret_cast<std::int32_t*>(d.bytes.data());
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::int32_t> small(-100, 100);
  for (std::uint64_t i = 0; i < n; ++i)
    v[i] = small(rng);
  return d;
}

// The most compressible input. The memset is needed because resize_uninit does not set the
// contents.
Dataset make_zero(std::uint64_t n) {
  Dataset d{"f64 all zero", Dtype::scalar(DtypeScalarKind::F64)};
  d.bytes.resize_uninit(n * 8);
  std::memset(d.bytes.data(), 0, n * 8);
  return d;
}

struct Row {
  std::string what;
  double nuv_mbs;
  double raw_mbs;
};

// MB/s of one filter direction over a 1 MiB block, per kernel set, and the
// ratio of each set to the portable one.
void print_filter_throughput() {
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  AlignedBytes in(128), out(128);
  in.resize_uninit(kBlock);
  out.resize_uninit(kBlock);
  const Dataset sample = make_f64(kBlock / 8);
  std::memcpy(in.data(), sample.bytes.data(), kBlock);
  codec::TmpBufferPool pool;
  const auto sets = codec::runnable_shuffle_kernels();
  std::printf("\n%-28s", "filter on a 1 MiB block");
  for (const auto* set : sets)
    std::printf(" %9s MB/s", std::string(set->name).c_str());
  std::printf("   best/portable\n");
  // One table row: a filter, the element kind that sets its item size, and the direction.
  struct Step {
    codec::Filter filter;
    DtypeScalarKind kind;
    bool decode;
  };
  // All steps use the same f64 sample bytes whatever their item size, and the decode steps run on
  // bytes that were never encoded. Only the time matters here; the output is not checked.
  for (const Step step : {Step{codec::Filter::ByteShuffle, DtypeScalarKind::I16, false},
                          Step{codec::Filter::ByteShuffle, DtypeScalarKind::I16, true},
                          Step{codec::Filter::ByteShuffle, DtypeScalarKind::I32, false},
                          Step{codec::Filter::ByteShuffle, DtypeScalarKind::I32, true},
                          Step{codec::Filter::ByteShuffle, DtypeScalarKind::F64, false},
                          Step{codec::Filter::ByteShuffle, DtypeScalarKind::F64, true},
                          Step{codec::Filter::BitShuffle, DtypeScalarKind::F64, false},
                          Step{codec::Filter::BitShuffle, DtypeScalarKind::F64, true}}) {
    const Dtype dtype = Dtype::scalar(step.kind);
    const std::string what = std::string(codec::filter_name(step.filter)) + " " +
                             std::to_string(dtype.itemsize()) + "B " +
                             (step.decode ? "decode" : "encode");
    std::printf("%-28s", what.c_str());
    std::vector<double> rates;
    for (const auto* set : sets) {
      const double t = seconds_of(
          [&] {
            // Twenty passes make one timed sample long enough for the clock. They cover 20.97 MB,
            // so a best time of 0.002 s prints as 10486 MB/s.
            for (int i = 0; i < 20; ++i) {
              (step.decode ? codec::filter_decode : codec::filter_encode)(
                  step.filter, in.span(), out.span(), dtype, pool, *set);
            }
          },
          5);
      rates.push_back(20 * kBlock / 1e6 / t);
      std::printf(" %14.0f", rates.back());
    }
    // Divides the fastest rate by that of the first set, so the column's heading holds only while
    // runnable_shuffle_kernels lists the portable set first. Rates of 2000, 8000 and 6000 give
    // 4.00.
    std::printf(" %15.2f\n", *std::max_element(rates.begin(), rates.end()) / rates.front());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  // Each dataset gets the same number of bytes, not items: 256 MiB makes 33554432 doubles or
  // 67108864 32-bit integers. All three are held in memory at once.
  const std::uint64_t total = mib << 20;
  std::vector<Dataset> sets;
  sets.push_back(make_f64(total / 8));
  sets.push_back(make_i32(total / 4));
  sets.push_back(make_zero(total / 8));

  std::vector<Row> rows;
  std::vector<std::pair<std::string, double>> latencies;
  for (auto& set : sets) {
    const std::uint64_t itemsize = set.dtype.itemsize();
    const std::uint64_t n = set.bytes.size() / itemsize;
    const std::uint64_t shape[] = {n};
    const std::uint64_t strides[] = {itemsize};
    Array source(
        storage::make_any<storage::Plain>(nullptr, set.bytes.data(), shape, strides, set.dtype));
    storage::ReadContext ctx;
    // Filled inside the timed lambda, where each repeat replaces the previous array. The last one
    // stays for the decode, the block size and the random reads.
    std::optional<Array> compact;
    const double t_compact = seconds_of([&] {
      storage::ArrayParams params;
      compact.emplace(source.compact_with(params, ctx));
    });
    AlignedBytes out(128);
    out.resize_uninit(set.bytes.size());
    const storage::IndexRange whole[] = {{0, n}};
    const double t_decode = seconds_of([&] { compact->to_ndarray_buf(whole, out.span(), ctx); });
    // Stops before any table is printed if the decoded bytes differ, since throughput of a wrong
    // result means nothing.
    if (std::memcmp(out.data(), set.bytes.data(), set.bytes.size()) != 0) {
      std::fprintf(stderr, "round trip mismatch for %s\n", set.name.c_str());
      return 1;
    }

    // The raw limit over the very same blocks nuv chose.
    const std::uint64_t block = compact->storage().block_shape()[0];
    const std::uint64_t block_bytes = block * itemsize;
    // Rounds up so a partial last block counts: 10 items in blocks of 4 give (10 + 3) / 4 = 3
    // blocks.
    const std::uint64_t nblocks = (n + block - 1) / block;
    const codec::EncoderParams defaults;
    const int level = defaults.level;
    AlignedBytes padded(128), shuffled(128), frame(128), restored(128);
    padded.resize_uninit(block_bytes);
    shuffled.resize_uninit(block_bytes);
    restored.resize_uninit(block_bytes);
    // The worst-case compressed size, so even an incompressible block fits.
    frame.resize_uninit(ZSTD_compressBound(block_bytes));
    codec::TmpBufferPool pool;
    // The contexts are created once and reused for all blocks, keeping their set-up cost out of
    // the raw figures.
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    std::vector<std::vector<std::byte>> frames(nblocks);
    const double t_raw_compress = seconds_of([&] {
      for (std::uint64_t b = 0; b < nblocks; ++b) {
        const std::uint64_t start = b * block_bytes;
        const std::uint64_t len = std::min(block_bytes, set.bytes.size() - start);
        std::memcpy(padded.data(), set.bytes.data() + start, len);
        // Clears what the previous block left behind the short last one. Every frame then holds
        // exactly block_bytes, which the decode below relies on.
        if (len < block_bytes) std::memset(padded.data() + len, 0, block_bytes - len);
        codec::filter_encode(codec::Filter::ByteShuffle, padded.span(), shuffled.span(), set.dtype,
                             pool);
        const std::size_t size = ZSTD_compressCCtx(cctx, frame.data(), frame.size(),
                                                   shuffled.data(), block_bytes, level);
        // frame is overwritten by the next block, so each result is copied out for the decode
        // loop.
        frames[b].assign(frame.data(), frame.data() + size);
      }
    });
    const double t_raw_decode = seconds_of([&] {
      for (std::uint64_t b = 0; b < nblocks; ++b) {
        ZSTD_decompressDCtx(dctx, shuffled.data(), block_bytes, frames[b].data(), frames[b].size());
        const std::uint64_t start = b * block_bytes;
        const std::uint64_t len = std::min(block_bytes, set.bytes.size() - start);
        // Full blocks are unshuffled straight into out. A short last block would write past its
        // end, so it goes through restored and only len bytes are copied: with 10 doubles in
        // blocks of 4, the last block starts at byte 64 and has 16 bytes left, not 32.
        if (len == block_bytes) {
          codec::filter_decode(codec::Filter::ByteShuffle, shuffled.span(),
                               out.span().subspan(start, block_bytes), set.dtype, pool);
        } else {
          codec::filter_decode(codec::Filter::ByteShuffle, shuffled.span(), restored.span(),
                               set.dtype, pool);
          std::memcpy(out.data() + start, restored.data(), len);
        }
      }
    });
    ZSTD_freeCCtx(cctx);
    ZSTD_freeDCtx(dctx);

    const double mb = set.bytes.size() / 1e6;
    rows.push_back({set.name + " compact", mb / t_compact, mb / t_raw_compress});
    rows.push_back({set.name + " decode", mb / t_decode, mb / t_raw_decode});

    std::mt19937_64 rng(1);
    // The distribution includes both bounds, hence n - 1.
    std::uniform_int_distribution<std::uint64_t> pos(0, n - 1);
    std::byte one[16];
    // As many reads as fit in about a second.
    int reads = 0;
    const auto t0 = Clock::now();
    double elapsed = 0;
    // Both conditions hold at the start, so at least one read is made and the division by reads
    // below is never by zero. The time includes drawing the position and reading the clock.
    while (reads < 100000 && elapsed < 1.0) {
      const std::uint64_t p = pos(rng);
      const storage::IndexRange r[] = {{p, p + 1}};
      compact->to_ndarray_buf(r, std::span<std::byte>(one, itemsize), ctx);
      ++reads;
      elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    }
    latencies.push_back(
        {set.name + " (block " + std::to_string(block) + ")", elapsed / reads * 1e6});
  }

  std::printf("%-28s %12s %12s %10s\n", "throughput", "nuv MB/s", "raw MB/s", "nuv/raw");
  for (const auto& r : rows) {
    std::printf("%-28s %12.0f %12.0f %10.2f\n", r.what.c_str(), r.nuv_mbs, r.raw_mbs,
                r.nuv_mbs / r.raw_mbs);
  }
  std::printf("\n%-40s %12s\n", "random 1-element read", "us/read");
  for (const auto& [name, us] : latencies)
    std::printf("%-40s %12.2f\n", name.c_str(), us);
  print_filter_throughput();
  return 0;
}
