// Running a bulk job without the GIL: releasing it, and letting Ctrl-C stop
// the job.
#pragma once

#include <chrono>
#include <optional>

#include "nuv/util/interrupt.hpp"
#include "util/ref.hpp"
#include "util/release.hpp"

namespace nuv::py {

// Releases the GIL for its scope. Taking it back also releases what was
// queued meanwhile, so a NumPy array dropped by the job goes at once.
class WithoutGil {
 public:
  WithoutGil() : state_(PyEval_SaveThread()) {}
  ~WithoutGil() {
    PyEval_RestoreThread(state_);
    drain_deferred_releases();
  }
  // The thread state saved when the GIL went.
  PyThreadState* thread_state() const { return state_; }
  WithoutGil(const WithoutGil&) = delete;
  WithoutGil& operator=(const WithoutGil&) = delete;

 private:
  PyThreadState* state_;
};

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
