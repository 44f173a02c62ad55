// Releasing the GIL around a bulk job.
#pragma once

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

}  // namespace nuv::py
