// The Python ReadContext: one core read context behind a lock, and the helper
// that runs a bulk job on a context without the GIL.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "nuv/codec/read_context.hpp"
#include "util/gil.hpp"
#include "util/interrupt.hpp"
#include "util/ref.hpp"

namespace nuv::py {

struct ContextCell {
  std::mutex mutex;
  // The thread running a job on the context, so that a re-entry from that
  // same thread is refused instead of deadlocking.
  std::atomic<std::thread::id> owner{};
  codec::ReadContext context;
};

struct PyReadContext {
  PyObject_HEAD std::unique_ptr<ContextCell> cell;  // constructed in place by the constructor
};

// The class object, made once (module execution). Throws PyErrorSet.
PyTypeObject* read_context_type();
// The class docstring, beginning with the constructor's text signature.
extern const char* const read_context_doc;
bool is_read_context(PyObject* obj);
// A new ReadContext object.
Ref new_read_context();

// Raises RuntimeError when the calling thread is already running a job on it.
void check_not_reentered(ContextCell& cell);

// Runs `job(codec::ReadContext&)` without the GIL, on the given context (a
// ReadContext object or NULL for a fresh one). The GIL is released before the
// context lock is taken and taken back after the lock is released, so a
// thread waiting for a busy context never holds the GIL.
template <class Job>
void run_without_gil(PyObject* context, Job&& job) {
  if (context == nullptr) {
    run_interruptible([&] {
      codec::ReadContext fresh;
      const codec::ReadContext::Job scope(fresh);
      job(fresh);
    });
    return;
  }
  const Ref keep = Ref::borrow(context);
  ContextCell& cell = *reinterpret_cast<PyReadContext*>(context)->cell;
  check_not_reentered(cell);
  run_interruptible([&] {
    std::lock_guard lock(cell.mutex);
    struct OwnerMark {
      ContextCell& cell;
      explicit OwnerMark(ContextCell& c) : cell(c) { cell.owner = std::this_thread::get_id(); }
      ~OwnerMark() { cell.owner = std::thread::id{}; }
    } mark(cell);
    // Node outputs cached by the context live only as long as this call: the
    // NumPy memory behind a view may change between calls.
    const codec::ReadContext::Job scope(cell.context);
    job(cell.context);
  });
}

}  // namespace nuv::py
