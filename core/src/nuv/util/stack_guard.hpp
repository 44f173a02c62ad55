// Room on the native stack for reads that recurse once per level of a tree:
// a step that would start too close to the end of the thread's stack runs on a
// fresh heap-allocated segment of the same thread instead, so a tree of any
// depth reads without overflowing, up to a sane total of stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "nuv/util/interrupt.hpp"

namespace nuv {

namespace stack_guard_detail {

// Per thread: the lowest stack address a step may start above (0 until the
// thread's bounds are known) and the number of guarded steps under way.
// Trivial, so that the inline check needs no thread-local wrapper call.
struct StackState {
  std::uintptr_t limit = 0;
  std::uint64_t depth = 0;
};
extern thread_local constinit StackState stack_state;

// The total of segments a thread may take; tests lower it to reach the
// refusal without taking a gigabyte. Returns the previous total.
std::size_t set_segments_max_total(std::size_t bytes) noexcept;

// Calls `step(context)` on a segment (after learning the thread's bounds, when
// the limit is still 0). Throws an Error of kind TreeDepth when the segments
// would pass their total, giving the depth reached, and an AllocationFailure
// when the system has no memory for one.
void run_with_room(void (*step)(void*), void* context);

// An address in the current frame: the stack pointer, near enough. The frame's
// own address, not a local's: a sanitizer may move locals to a heap "fake
// stack", which would measure the wrong stack.
[[gnu::always_inline]] inline std::uintptr_t here() noexcept {
  return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
}

}  // namespace stack_guard_detail

// Called where a read starts: forgets the thread's bounds, to be learned
// again, when the address-space limit changed since they were learned (under
// one, a stack that grows on demand may fail to grow). Does nothing inside a
// guarded walk.
void recheck_stack_limit() noexcept;

// Counts one level of a guarded walk for its scope.
class DepthScope {
 public:
  DepthScope() noexcept { ++stack_guard_detail::stack_state.depth; }
  ~DepthScope() { --stack_guard_detail::stack_state.depth; }
  DepthScope(const DepthScope&) = delete;
  DepthScope& operator=(const DepthScope&) = delete;
};

// The guarded levels under way on this thread.
inline std::uint64_t guarded_depth() noexcept {
  return stack_guard_detail::stack_state.depth;
}

// A walk tens of thousands of levels deep spends a long time between the
// polls of its chunk loop: it polls for a stop this many levels apart too.
inline constexpr std::uint64_t kInterruptPollLevels = 256;

// Runs `step()` (one level of a walk that recurses per level) here, or on a
// fresh stack segment of this thread when the room left here is below the red
// zone. The result and any exception come back as if called directly.
template <class F>
decltype(auto) with_stack_room(F&& step) {
  using namespace stack_guard_detail;
  const DepthScope level;
  if (stack_state.depth % kInterruptPollLevels == 0) [[unlikely]]
    check_interrupt();
  if (here() >= stack_state.limit && stack_state.limit != 0) [[likely]]
    return std::forward<F>(step)();
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    run_with_room([](void* f) { (*static_cast<std::remove_reference_t<F>*>(f))(); }, &step);
  } else {
    struct Call {
      std::remove_reference_t<F>* step;
      R result;
    } call{&step, R{}};
    run_with_room([](void* c) { static_cast<Call*>(c)->result = (*static_cast<Call*>(c)->step)(); },
                  &call);
    return call.result;
  }
}

}  // namespace nuv
