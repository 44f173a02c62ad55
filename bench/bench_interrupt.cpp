// What the interrupt checks between chunks cost the bulk jobs: each job is
// timed with no poll installed and with a poll that does what the Python
// module's does between its GIL visits (one steady-clock read), and the
// checks a job makes are counted and priced one by one.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench_harness.hpp"
#include "nuv/array.hpp"
#include "nuv/ops/common/dispatch.hpp"
#include "nuv/ops/reduction/reduction.hpp"
#include "nuv/ops/registry.hpp"
#include "nuv/storage/plain.hpp"
#include "nuv/util/aligned_vec.hpp"
#include "nuv/util/interrupt.hpp"

using namespace nuv;
using bench::Operand;
using Clock = std::chrono::steady_clock;

namespace {

// The Python module's poll without the GIL visit it makes every 50 ms.
class ClockPoll final : public InterruptPoll {
 public:
  // Nearly every call ends after one clock read and a comparison, the path being priced. The next
  // deadline is counted from now rather than from the old one, so a long gap between checks is not
  // followed by a burst of catch-up visits.
  void poll() override {
    const auto now = Clock::now();
    if (now < next_) return;
    next_ = now + std::chrono::milliseconds(50);
  }

 private:
  Clock::time_point next_ = Clock::now() + std::chrono::milliseconds(50);
};

// Used in a run of its own to count a job's checks. The counter is a plain integer, so it relies
// on poll calls not overlapping.
class CountingPoll final : public InterruptPoll {
 public:
  void poll() override { ++count; }
  std::uint64_t count = 0;
};

// Times a single call; the best of several is taken by the caller, which has to alternate two
// settings.
double seconds_of(const std::function<void()>& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 128;
  const std::uint64_t cols = 4096;
  // One MiB holds exactly 32 rows of 4096 doubles, so nothing is lost to rounding: 128 MiB gives
  // 4096 rows.
  const std::uint64_t rows = (mib << 20) / 8 / cols;
  AlignedBytes bytes(128);
  bytes.resize_uninit(rows * cols * 8);
  auto* values = reinterpret_cast<double*>(bytes.data());
  for (std::uint64_t i = 0; i < rows * cols; ++i)
    values[i] = std::sin(static_cast<double>(i % 9973) * 0.01) * 100.0;
  const std::uint64_t shape[] = {rows, cols};
  const std::uint64_t strides[] = {cols * 8, 8};
  // The null owner means the array only borrows bytes, which must stay alive and unresized while
  // jobs run.
  const Array source(storage::make_any<storage::Plain>(nullptr, bytes.data(), shape, strides,
                                                       Dtype::scalar(DtypeScalarKind::F64)));
  storage::ReadContext ctx;
  storage::ArrayParams defaults;
  const Array compact = source.compact_with(defaults, ctx);
  AlignedBytes out(128);
  out.resize_uninit(bytes.size());
  const storage::IndexRange whole[] = {{0, rows}, {0, cols}};
  std::array<Operand, 1> operands{Operand{compact.storage()}};
  // Built once, outside the timing; the job below measures only reading it. Reducing axis 0 leaves
  // one sum per column, hence the cols * 8 bytes of sums.
  const Array column_sums(
      ops::common::dispatch_args(nuv::ops::dispatch_table<"sum", 1, ops::reduction::AxesArgs>(),
                                 std::move(operands), ops::reduction::AxesArgs{{0}}));
  AlignedBytes sums(128);
  sums.resize_uninit(cols * 8);
  const storage::IndexRange all_columns[] = {{0, cols}};

  struct Job {
    std::string name;
    std::function<void()> run;
  };
  // The lambdas capture by reference and overwrite the same buffers, so every job can be run any
  // number of times.
  const std::vector<Job> jobs = {
      {"compaction",
       [&] {
         storage::ArrayParams params;
         source.compact_with(params, ctx);
       }},
      {"materialisation", [&] { compact.to_ndarray_buf(whole, out.span(), ctx); }},
      {"reduction (axis 0)", [&] { column_sums.to_ndarray_buf(all_columns, sums.span(), ctx); }},
  };

  // One check with the poll installed, in a loop of its own.
  ClockPoll clock_poll;
  constexpr std::uint64_t kChecks = 10'000'000;
  double check_ns;
  {
    // The inner block removes the poll before the jobs start. A loop of 0.25 s works out at 25 ns
    // per check.
    const InterruptScope scope(clock_poll);
    check_ns = seconds_of([] {
                 for (std::uint64_t i = 0; i < kChecks; ++i)
                   check_interrupt();
               }) *
               1e9 / kChecks;
  }

  std::printf("%llu x %llu float64 (%llu MiB); one check %.1f ns; best of 7, alternating\n",
              static_cast<unsigned long long>(rows), static_cast<unsigned long long>(cols),
              static_cast<unsigned long long>(mib), check_ns);
  std::printf("%-20s %8s %12s %12s %8s %10s\n", "job", "checks", "no poll ms", "poll ms", "ratio",
              "checks %");
  for (const Job& job : jobs) {
    CountingPoll counter;
    {
      const InterruptScope scope(counter);
      job.run();
    }
    double bare = 1e30, polled = 1e30;
    // The scope is opened after the bare timing and closes with the iteration, so the next bare
    // run has no poll again. Alternating spreads clock-speed and load changes over both settings.
    for (int i = 0; i < 7; ++i) {
      bare = std::min(bare, seconds_of(job.run));
      const InterruptScope scope(clock_poll);
      polled = std::min(polled, seconds_of(job.run));
    }
    // Estimates the cost from the count instead of the noisy difference of two timings: 5000
    // checks of 20 ns take 0.1 ms, which is 0.1% of a 100 ms job.
    const double share = static_cast<double>(counter.count) * check_ns * 1e-9 / bare * 100.0;
    std::printf("%-20s %8llu %12.2f %12.2f %8.3f %9.4f%%\n", job.name.c_str(),
                static_cast<unsigned long long>(counter.count), bare * 1e3, polled * 1e3,
                polled / bare, share);
  }
  return 0;
}
