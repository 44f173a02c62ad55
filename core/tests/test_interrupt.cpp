// Interrupt polls: the calling thread's poll is asked between the chunks of
// compaction, materialisation and reduction reads, and a poll that throws ends
// the job, leaving the read context usable.
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nuv/array.hpp"
#include "nuv/ops/registry.hpp"
#include "nuv/util/interrupt.hpp"
#include "reduction_fixtures.hpp"

using namespace nuv;
using namespace nuv::test;
namespace red = nuv::ops::reduction;
using nuv::storage::ReadContext;

namespace {

// Counts its polls and throws at poll number `stop_at` (counted from 1), if given.
class CountingPoll final : public InterruptPoll {
 public:
  explicit CountingPoll(std::optional<std::size_t> stop_at = std::nullopt) : stop_at_(stop_at) {}
  void poll() override {
    // The count goes up before the comparison, so the poll that throws is counted as well: with
    // `stop_at` 2 the first poll leaves 1 and the second throws with `count` at 2. An empty
    // optional never equals a number, so a poll built without `stop_at` only counts.
    if (++count == stop_at_) throw Interrupted{};
  }
  std::size_t count = 0;

 private:
  std::optional<std::size_t> stop_at_;
};

TEST(Interrupt, WithoutAPollNothingHappens) {
  EXPECT_NO_THROW(check_interrupt());
}

TEST(Interrupt, ScopesNestAndRestoreTheOuterPoll) {
  CountingPoll outer, inner;
  {
    const InterruptScope a(outer);
    check_interrupt();
    {
      const InterruptScope b(inner);
      check_interrupt();
    }
    check_interrupt();
  }
  check_interrupt();
  // The outer poll is asked once before the inner scope and once after it closes. The last check
  // runs with both scopes gone and must add to neither count.
  EXPECT_EQ(outer.count, 2u);
  EXPECT_EQ(inner.count, 1u);
}

TEST(Interrupt, APollBelongsToTheThreadThatInstalledIt) {
  // It throws at the very first poll, so a poll leaking into the other thread could not go
  // unnoticed.
  CountingPoll stop_now(1);
  const InterruptScope scope(stop_now);
  bool other_thread_threw = false;
  // The exception is caught inside the lambda because one that leaves a thread's function ends the
  // whole process. The join comes before the flag is read, which keeps the plain bool free of a
  // data race.
  std::thread([&] {
    try {
      check_interrupt();
    } catch (const Interrupted&) {
      other_thread_threw = true;
    }
  }).join();
  EXPECT_FALSE(other_thread_threw);
  EXPECT_THROW(check_interrupt(), Interrupted);
}

// One bulk job over a source read in many small chunks; returns its output bytes.
struct Job {
  std::string name;
  std::function<std::vector<std::byte>(const ArrayStorageAny&, ReadContext&)> run;
};

ArrayStorageAny chunked_source() {
  const std::uint64_t shape[] = {64, 48};
  // A chunk of 8 x 8 items of 8 bytes makes 512 bytes, and the shape divides into 8 x 6 such
  // chunks.
  return chunked(plain_from(iota_values<std::int64_t>(shape), shape), {8, 8}, 512).first;
}

std::vector<std::byte> read_whole(const ArrayStorageAny& node, ReadContext& ctx) {
  std::vector<std::byte> out(product(node.shape()) * node.dtype().itemsize());
  RegionVec region;
  for (auto e : node.shape())
    region.push_back({0, e});
  Array(node).to_ndarray_buf(region.span(), out, ctx);
  return out;
}

class InterruptedJob : public ::testing::TestWithParam<Job> {};

TEST_P(InterruptedJob, StopsAtThePollThatThrowsAndLeavesTheContextUsable) {
  const ArrayStorageAny source = chunked_source();
  ReadContext ctx;
  // This run has no poll installed. Its bytes are the reference for the polled run and for the run
  // after the interruption.
  const std::vector<std::byte> expected = GetParam().run(source, ctx);

  CountingPoll counter;
  {
    const InterruptScope scope(counter);
    EXPECT_EQ(GetParam().run(source, ctx), expected);
  }
  // The next part stops the job at poll 2, which falls in mid-job only if an undisturbed run polls
  // more often than that.
  ASSERT_GT(counter.count, 2u) << "the job should poll between its chunks";

  CountingPoll stop(2);
  {
    const InterruptScope scope(stop);
    EXPECT_THROW(GetParam().run(source, ctx), Interrupted);
  }
  // Exactly 2 means that the job asked nothing more once the poll had thrown.
  EXPECT_EQ(stop.count, 2u);
  // The same context is used again after the throw, so state left half-done by the interrupted run
  // would show up here as wrong bytes or an error.
  EXPECT_EQ(GetParam().run(source, ctx), expected);
}

INSTANTIATE_TEST_SUITE_P(
    BulkJobs, InterruptedJob,
    ::testing::Values(
        Job{"compaction",
            [](const ArrayStorageAny& source, ReadContext& ctx) {
              storage::ArrayParams params;
              const std::uint32_t block[] = {8, 8};
              params.set_block_shape(block);
              // Read back in one piece, so that every poll is the compaction's.
              params.read_size = std::uint64_t{1} << 20;
              // The output is 64 x 48 x 8 = 24576 bytes, well under the read size of 1 MiB set
              // above.
              return read_whole(Array(source).compact_with(params, ctx).storage(), ctx);
            }},
        Job{"materialisation", [](const ArrayStorageAny& source,
                                  ReadContext& ctx) { return read_whole(source, ctx); }},
        Job{"reduction",
            [](const ArrayStorageAny& source, ReadContext& ctx) {
              // The context goes only to `read_whole`, so the polls counted for this job come from
              // reading the reduced array.
              return read_whole(
                  reduce(nuv::ops::dispatch_table<"sum", 1, red::AxesArgs>(), source, axes({0})),
                  ctx);
            }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
