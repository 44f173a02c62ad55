// The Python ReadContext: one core read context behind a lock, and the helper
// that runs a bulk job on a context without the GIL.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "nuv/read/job.hpp"
#include "nuv/storage/read_context.hpp"
#include "util/interrupt.hpp"
#include "util/ref.hpp"

namespace nuv::py {

struct ContextCell {
  std::mutex mutex;
  // The thread running a job on the context, so that a re-entry from that
  // same thread is refused instead of deadlocking.
  std::atomic<std::thread::id> owner{};
  storage::ReadContext context;
};

struct PyReadContext {
  PyObject_HEAD std::unique_ptr<ContextCell> cell;  // constructed in place by the constructor
};

// The class object, made once (module execution). Throws PyErrorSet.
PyTypeObject* read_context_type();
// The class docstring, beginning with the constructor's text signature.
extern const char* const read_context_doc;
// A new ReadContext object.
Ref new_read_context();

// Raises RuntimeError when the calling thread is already running a job on it.
void check_not_reentered(ContextCell& cell);

// With NUV_EXPLAIN set (to anything but 0), a call records its read plan on
// its context and prints it to stderr when it ends: what a developer reads to
// see which strategy each node took and what it held.
class ExplainedCall {
 public:
  // `call` names the Python call in the printed plan's heading.
  ExplainedCall(storage::ReadContext& ctx, const char* call);
  ~ExplainedCall();
  ExplainedCall(const ExplainedCall&) = delete;
  ExplainedCall& operator=(const ExplainedCall&) = delete;
  // Takes the ledger's figures while the job still holds them.
  void finish(const storage::BudgetLedger& ledger) {
    if (plan_) plan_->finish(ledger);
  }

 private:
  storage::ReadContext& ctx_;
  const char* call_;
  std::optional<storage::ReadPlan> plan_;
};

// Runs `job(storage::ReadContext&)` for the Python call `call` (as NUV_EXPLAIN
// names it) on the given context (a ReadContext object or NULL for a fresh
// one): under its lock, marked as the running thread's, and in
// one job scope, so the node outputs it caches live only as long as this call
// (the NumPy memory behind a view may change between calls). The lock is taken
// without the GIL, so a thread waiting for a busy context never holds up the
// interpreter. With `keep_gil` the job runs with the GIL (file-like objects
// need it); otherwise without it, interruptibly, and the GIL is taken back
// only after the lock is released.
template <class Job>
void run_on_context(const char* call, PyObject* context, bool keep_gil, Job&& job) {
  const Ref keep = Ref::borrow(context);
  ContextCell* cell =
      context != nullptr ? reinterpret_cast<PyReadContext*>(context)->cell.get() : nullptr;
  if (cell != nullptr) check_not_reentered(*cell);
  auto leased = [&] {
    std::unique_lock<std::mutex> lock;
    if (cell != nullptr && keep_gil) {
      WithoutGil released;
      lock = std::unique_lock(cell->mutex);
    } else if (cell != nullptr) {
      lock = std::unique_lock(cell->mutex);
    }
    std::optional<storage::ReadContext> fresh;
    storage::ReadContext& ctx = cell != nullptr ? cell->context : fresh.emplace();
    // Made for this call alone: keeping blocks for later calls would only
    // cost fresh memory.
    if (fresh) fresh->block_cache().set_later_calls(false);
    struct OwnerMark {
      ContextCell* cell;
      explicit OwnerMark(ContextCell* c) : cell(c) {
        if (cell != nullptr) cell->owner = std::this_thread::get_id();
      }
      ~OwnerMark() {
        if (cell != nullptr) cell->owner = std::thread::id{};
      }
    } mark(cell);
    ExplainedCall explained(ctx, call);
    const read::Job scope(ctx);
    struct Finish {
      ExplainedCall& call;
      const read::Job& job;
      ~Finish() { call.finish(job.ledger()); }
    } finish{explained, scope};
    job(ctx);
  };
  if (keep_gil) {
    leased();
  } else {
    run_interruptible(leased);
  }
}

// The same without the GIL.
template <class Job>
void run_without_gil(const char* call, PyObject* context, Job&& job) {
  run_on_context(call, context, false, std::forward<Job>(job));
}

}  // namespace nuv::py
