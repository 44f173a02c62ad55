// Letting Ctrl-C stop a bulk job that runs without the GIL.
#pragma once

#include <chrono>
#include <optional>

#include "nuv/util/interrupt.hpp"
#include "util/gil.hpp"
#include "util/ref.hpp"

namespace nuv::py {

// The core's poll for a job without the GIL: after every ~50 ms of work it
// takes the GIL for a moment and runs the pending signal handlers. Python runs
// them only on the main thread, so elsewhere it is never installed.
class SignalPoll final : public InterruptPoll {
 public:
  // With the GIL held.
  SignalPoll();
  bool wanted() const { return wanted_; }
  // Starts the clock; `state` is the job thread's, saved when the GIL went.
  void arm(PyThreadState* state);
  void poll() override;
  // With the GIL held again: sets the handler's exception that ended the job
  // and throws PyErrorSet.
  [[noreturn]] void raise_caught();

 private:
  bool wanted_;
  PyThreadState* state_ = nullptr;
  std::chrono::steady_clock::time_point next_;
  Ref type_, value_, traceback_;
};

// Runs job() without the GIL. A signal handler's exception (KeyboardInterrupt
// for Ctrl-C) ends it at its next poll, unwinding it like any failure, and is
// raised here once the GIL is back.
template <class Job>
void run_interruptible(Job&& job) {
  SignalPoll poll;
  try {
    WithoutGil released;
    std::optional<InterruptScope> scope;
    if (poll.wanted()) {
      poll.arm(released.thread_state());
      scope.emplace(poll);
    }
    job();
  } catch (const Interrupted&) {
    poll.raise_caught();
  }
}

}  // namespace nuv::py
