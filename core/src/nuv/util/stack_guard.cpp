// Stack bounds per thread and the switch to heap-allocated stack segments.
#include "nuv/util/stack_guard.hpp"

#include <array>
#include <atomic>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <ucontext.h>
#include <unistd.h>

#include "nuv/error.hpp"
#include "nuv/util/address_sanitizer.hpp"
#include "nuv/util/allocation.hpp"

#ifdef NUV_ADDRESS_SANITIZER
#include <sanitizer/common_interface_defs.h>
#endif

namespace nuv {

namespace stack_guard_detail {
thread_local constinit StackState stack_state;
}  // namespace stack_guard_detail

namespace {

using stack_guard_detail::stack_state;

// Bytes kept free below every guarded step: enough for the deepest stretch of
// code between two guarded levels (a block decode, an error being thrown).
constexpr std::size_t stack_red_zone = std::size_t{128} << 10;
// The size of one segment, and the total a thread may take before a read is
// refused as too deep.
constexpr std::size_t stack_segment_size = std::size_t{4} << 20;
constexpr std::size_t stack_segments_default_total = std::size_t{1} << 30;

// A segment: an anonymous mapping with an inaccessible page at its low end, so
// that running past it faults rather than writing over the heap.
class Segment {
 public:
  static std::optional<Segment> make() {
    const auto guard = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* base = mmap(nullptr, guard + stack_segment_size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) return std::nullopt;
    Segment made(base, guard);
    if (mprotect(base, guard, PROT_NONE) != 0) return std::nullopt;
    return made;
  }
  Segment(Segment&& other) noexcept
      : base_(std::exchange(other.base_, nullptr)), guard_(other.guard_) {}
  Segment& operator=(Segment&&) = delete;
  ~Segment() {
    if (base_ != nullptr) munmap(base_, guard_ + stack_segment_size);
  }

  std::byte* low() const { return static_cast<std::byte*>(base_) + guard_; }

 private:
  Segment(void* base, std::size_t guard) : base_(base), guard_(guard) {}
  void* base_;
  std::size_t guard_;
};

// The segments of this thread, one per level of nesting, kept for the next
// read (a chunk loop goes down the same tree once per chunk).
struct SegmentPool {
  std::vector<Segment> segments;
  std::size_t in_use = 0;
};
thread_local SegmentPool pool;
std::atomic<std::size_t> segments_max_total{stack_segments_default_total};

// What a switch hands to the code on the segment, and what comes back.
struct Switch {
  void (*step)(void*);
  void* context;
  std::exception_ptr error;
  ucontext_t caller;
  ucontext_t callee;
#ifdef NUV_ADDRESS_SANITIZER
  const void* caller_bottom = nullptr;
  std::size_t caller_size = 0;
#endif
};
thread_local Switch* pending_switch = nullptr;

std::uintptr_t page_size() {
  return static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
}

bool mapped(std::uintptr_t from, std::uintptr_t to) {
  // mincore refuses a range with an unmapped page (ENOMEM); the residency it
  // reports is not wanted.
  std::array<unsigned char, 64> resident;
  return to - from <= resident.size() * page_size() &&
         mincore(reinterpret_cast<void*>(from), to - from, resident.data()) == 0;
}

// The low end of the pages mapped without a gap below `top` (page aligned),
// looked for no lower than `bottom`.
std::uintptr_t mapped_bottom(std::uintptr_t bottom, std::uintptr_t top) {
  const std::uintptr_t page = page_size();
  const std::uintptr_t stride = 64 * page;
  while (top - bottom >= stride && mapped(top - stride, top))
    top -= stride;
  while (top - bottom >= page && mapped(top - page, top))
    top -= page;
  return top;
}

// The address-space limit (RLIMIT_AS): under one, a stack that grows on
// demand (the main thread's) may fail to grow, which is a SIGSEGV.
rlim_t address_space_limit() {
  struct rlimit limit;
  return getrlimit(RLIMIT_AS, &limit) == 0 ? limit.rlim_cur : RLIM_INFINITY;
}
// The limit the thread's bounds were learned under.
thread_local rlim_t learned_under = RLIM_INFINITY;

// The lowest address a step may start above on the thread's own stack.
std::uintptr_t thread_stack_limit() {
  learned_under = address_space_limit();
  pthread_attr_t attr;
  void* low = nullptr;
  std::size_t size = 0;
  bool known = false;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    known = pthread_attr_getstack(&attr, &low, &size) == 0;
    pthread_attr_destroy(&attr);
  }
  const std::uintptr_t here = stack_guard_detail::here();
  const auto bottom = reinterpret_cast<std::uintptr_t>(low);
  if (!known || here < bottom || here - bottom > size) {
    // Bounds unknown: take only what any thread has, and go on elsewhere.
    return here > stack_red_zone ? here - stack_red_zone : 1;
  }
  // Under an address-space limit only the pages the stack has now are sure:
  // a walk deeper than they reach goes on segments, which fail cleanly.
  const std::uintptr_t usable =
      learned_under != RLIM_INFINITY ? mapped_bottom(bottom, here & ~(page_size() - 1)) : bottom;
  return usable + stack_red_zone;
}

[[noreturn]] void no_segment() {
  throw AllocationFailure(stack_segment_size, "a stack segment of a deep read");
}

[[noreturn]] void refuse_depth() {
  raise(ErrorKind::TreeDepth,
        "expression tree too deep to evaluate: {} levels reached and no room for more; "
        "compact an intermediate result (Array.compact) to shorten the tree",
        stack_state.depth);
}

void on_segment() noexcept {
  Switch* s = pending_switch;
#ifdef NUV_ADDRESS_SANITIZER
  __sanitizer_finish_switch_fiber(nullptr, &s->caller_bottom, &s->caller_size);
#endif
  try {
    s->step(s->context);
  } catch (...) {
    s->error = std::current_exception();
  }
#ifdef NUV_ADDRESS_SANITIZER
  // This fiber ends here: its fake stack goes with it.
  __sanitizer_start_switch_fiber(nullptr, s->caller_bottom, s->caller_size);
#endif
  swapcontext(&s->callee, &s->caller);
}

}  // namespace

void recheck_stack_limit() noexcept {
  if (stack_state.limit == 0 || stack_state.depth != 0 || pool.in_use != 0) return;
  if (address_space_limit() != learned_under) stack_state.limit = 0;
}

namespace stack_guard_detail {

std::size_t set_segments_max_total(std::size_t bytes) noexcept {
  return segments_max_total.exchange(bytes, std::memory_order_relaxed);
}

void run_with_room(void (*step)(void*), void* context) {
  if (stack_state.limit == 0) {
    stack_state.limit = thread_stack_limit();
    if (here() >= stack_state.limit) {
      step(context);
      return;
    }
  }
  if ((pool.in_use + 1) * stack_segment_size > segments_max_total.load(std::memory_order_relaxed))
    refuse_depth();
  if (pool.segments.size() == pool.in_use) {
    std::optional<Segment> made = Segment::make();
    if (!made) no_segment();
    pool.segments.push_back(std::move(*made));
  }
  Segment& segment = pool.segments[pool.in_use];

  Switch s{step, context, nullptr, {}, {}};
  if (getcontext(&s.callee) != 0) refuse_depth();
  s.callee.uc_stack.ss_sp = segment.low();
  s.callee.uc_stack.ss_size = stack_segment_size;
  s.callee.uc_link = nullptr;
  makecontext(&s.callee, on_segment, 0);

  const std::uintptr_t caller_limit = stack_state.limit;
  Switch* const outer_switch = pending_switch;
  stack_state.limit = reinterpret_cast<std::uintptr_t>(segment.low()) + stack_red_zone;
  pending_switch = &s;
  ++pool.in_use;
#ifdef NUV_ADDRESS_SANITIZER
  void* fake_stack = nullptr;
  __sanitizer_start_switch_fiber(&fake_stack, segment.low(), stack_segment_size);
#endif
  swapcontext(&s.caller, &s.callee);
#ifdef NUV_ADDRESS_SANITIZER
  __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
  --pool.in_use;
  pending_switch = outer_switch;
  stack_state.limit = caller_limit;
  // Back on the thread's own stack: one segment stays for the next read.
  while (pool.in_use == 0 && pool.segments.size() > 1)
    pool.segments.pop_back();
  if (s.error) std::rethrow_exception(s.error);
}

}  // namespace stack_guard_detail

}  // namespace nuv
