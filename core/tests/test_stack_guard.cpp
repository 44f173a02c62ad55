// Walks that recurse once per level go on fresh stack segments and come back
// with their results and errors, in threads with small stacks too; too deep
// a walk is refused with its depth; a long chain of nodes is read and
// released without overflowing.
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error_fixtures.hpp"
#include "nuv/ops/shape_ops/flip.hpp"
#include "nuv/ops/shape_ops/permute_axes.hpp"
#include "nuv/util/address_sanitizer.hpp"
#include "nuv/util/allocation.hpp"
#include "nuv/util/stack_guard.hpp"
#include "shape_ops_sources.hpp"

using namespace nuv;
using namespace nuv::test;

namespace {

// Runs `body` on a thread with a stack of `stack_bytes` (0: on this thread),
// handing back what it threw.
void on_stack(std::size_t stack_bytes, const std::function<void()>& body) {
  struct Job {
    const std::function<void()>* body;
    std::exception_ptr error;
  } job{&body, nullptr};
  auto run = [](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    try {
      (*j->body)();
    } catch (...) {
      j->error = std::current_exception();
    }
    return nullptr;
  };
  if (stack_bytes == 0) {
    run(&job);
  } else {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, run, &job), 0);
    pthread_attr_destroy(&attr);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
  }
  if (job.error) std::rethrow_exception(job.error);
}

// A walk that recurses `levels` deep with a frame of a few hundred bytes that
// the compiler cannot drop, failing at the bottom when asked to.
std::uint64_t descend(std::uint64_t levels, bool fail_at_bottom) {
  return with_stack_room([&]() -> std::uint64_t {
    volatile std::byte frame[300];
    std::memset(const_cast<std::byte*>(frame), static_cast<int>(levels & 0x7f), sizeof(frame));
    if (levels == 0) {
      if (fail_at_bottom)
        raise(ErrorKind::CodecError, "bottom reached at depth {}", guarded_depth());
      return 0;
    }
    return descend(levels - 1, fail_at_bottom) + 1 +
           static_cast<std::uint64_t>(frame[levels % 300]) * 0;
  });
}

class StackGuard : public ::testing::TestWithParam<std::size_t> {};

TEST_P(StackGuard, DeepWalkReturnsItsResult) {
  on_stack(GetParam(), [] {
    EXPECT_EQ(descend(60'000, false), 60'000u);
    // A second walk reuses the segments, and the depth count is back to 0.
    EXPECT_EQ(descend(60'000, false), 60'000u);
    EXPECT_EQ(guarded_depth(), 0u);
  });
}

TEST_P(StackGuard, ErrorAtTheBottomComesBackThroughTheSegments) {
  on_stack(GetParam(), [] {
    expect_error([] { descend(50'000, true); }, ErrorKind::CodecError,
                 "bottom reached at depth 50001");
    EXPECT_EQ(guarded_depth(), 0u);
  });
}

TEST_P(StackGuard, WalkPastTheTotalIsRefusedWithItsDepth) {
  const std::size_t before = stack_guard_detail::set_segments_max_total(std::size_t{8} << 20);
  on_stack(GetParam(), [] {
    const std::string message =
        error_message([] { descend(10'000'000, false); }, ErrorKind::TreeDepth);
    EXPECT_TRUE(message.starts_with("expression tree too deep to evaluate: ")) << message;
    EXPECT_NE(message.find(" levels reached"), std::string::npos) << message;
    EXPECT_NE(message.find("compact an intermediate result"), std::string::npos) << message;
    EXPECT_EQ(guarded_depth(), 0u);
    // The refusal leaves the thread able to walk again.
    EXPECT_EQ(descend(1'000, false), 1'000u);
  });
  stack_guard_detail::set_segments_max_total(before);
}

// A chain of nodes as deep trees are built: flips over a transposed source.
storage::ArrayStorageAny flip_chain(std::size_t levels) {
  const std::uint64_t axes0[] = {0};
  const std::uint64_t axes1[] = {1};
  storage::ArrayStorageAny node = iota({3, 4});
  for (std::size_t k = 0; k < levels; ++k) {
    node = storage::make_any<ops::shape_ops::Flip>(std::move(node), k % 2 == 0 ? axes0 : axes1);
  }
  return node;
}

TEST_P(StackGuard, DeepChainOfNodesReadsItsValues) {
  on_stack(GetParam(), [] {
    // An odd number of flips along each axis: both axes reversed.
    const storage::ArrayStorageAny chain = flip_chain(20'002);
    storage::ReadContext ctx;
    const std::vector<std::byte> bytes = read_all(chain, ctx);
    std::vector<std::int32_t> got(12);
    ASSERT_EQ(bytes.size(), sizeof(std::int32_t) * got.size());
    std::memcpy(got.data(), bytes.data(), bytes.size());
    std::vector<std::int32_t> want(12);
    for (std::size_t k = 0; k < 12; ++k)
      want[k] = static_cast<std::int32_t>(12 - k);
    EXPECT_EQ(got, want);
  });
}

TEST_P(StackGuard, LongChainIsReleasedWithoutRecursion) {
  on_stack(GetParam(), [] {
    const std::uint64_t axes[] = {1, 0};
    storage::ArrayStorageAny node = iota({2, 3});
    for (std::size_t k = 0; k < 300'000; ++k)
      node = storage::make_any<ops::shape_ops::PermuteAxes>(std::move(node), axes);
    // Replacing the last handle releases the whole chain.
    node = iota({1});
    EXPECT_EQ(node.shape()[0], 1u);
  });
}

// Under an address-space limit with little room left, in a child so that the
// limit ends with it: a segment that cannot be had is an allocation failure
// naming it, not a refusal of the depth nor a crash on the main stack, whose
// growth the limit may refuse too.
TEST(StackGuardLimits, NoRoomForASegmentIsAnAllocationFailure) {
#ifdef NUV_ADDRESS_SANITIZER
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any such limit allows";
#endif
  const pid_t child = ::fork();
  if (child == 0) {
    std::size_t pages = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%zu", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    const rlim_t room = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (rlim_t{2} << 20);
    const struct rlimit limit = {room, RLIM_INFINITY};
    if (pages == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(2);
    recheck_stack_limit();
    int code = 3;
    try {
      descend(5'000'000, false);
    } catch (const AllocationFailure& e) {
      code = std::string(e.what()) ==
                     "failed to allocate 4194304 bytes for a stack segment of a deep read"
                 ? 0
                 : 4;
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

INSTANTIATE_TEST_SUITE_P(Threads, StackGuard,
                         ::testing::Values(std::size_t{0}, std::size_t{256} << 10,
                                           std::size_t{1} << 20),
                         [](const auto& info) {
                           return info.param == 0 ? std::string("MainThread")
                                                  : std::to_string(info.param >> 10) + "KiB";
                         });

}  // namespace
