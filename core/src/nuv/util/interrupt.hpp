// Stopping long jobs from outside: bulk loops poll between blocks and chunks,
// and whoever runs the job (the Python module) decides whether it stops.
#pragma once

#include <exception>

namespace nuv {

// What a poll throws to end a job. It carries nothing: the poll that threw it
// knows why and tells its caller once the job has unwound.
struct Interrupted final : std::exception {
  const char* what() const noexcept override { return "job interrupted"; }
};

// Asked between units of work on the thread that installed it. poll() ends the
// job by throwing; loops call it for every block or chunk, so it must be cheap
// when it has nothing to do (rate-limit any expensive look).
class InterruptPoll {
 public:
  virtual void poll() = 0;

 protected:
  ~InterruptPoll() = default;
};

// Installs `poll` for the calling thread for the scope's lifetime; scopes nest
// and restore the one they replaced.
class InterruptScope {
 public:
  explicit InterruptScope(InterruptPoll& poll) noexcept;
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  InterruptPoll* previous_;
};

// Calls the calling thread's poll, if one is installed; may throw whatever the
// poll throws. Without a poll it does nothing.
void check_interrupt();

}  // namespace nuv
