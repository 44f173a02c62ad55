// The calling thread's installed interrupt poll.
#include "nuv/util/interrupt.hpp"

namespace nuv {

namespace {

// Per thread: a job and its poll never leave the thread that started them.
thread_local InterruptPoll* installed = nullptr;

}  // namespace

InterruptScope::InterruptScope(InterruptPoll& poll) noexcept : previous_(installed) {
  installed = &poll;
}

InterruptScope::~InterruptScope() {
  installed = previous_;
}

void check_interrupt() {
  if (InterruptPoll* poll = installed) poll->poll();
}

}  // namespace nuv
