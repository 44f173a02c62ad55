// Signal polls for jobs without the GIL.
#include "util/interrupt.hpp"

#include <atomic>

namespace nuv::py {

namespace {

// Long enough that taking the GIL costs nothing measurable, short enough that
// Ctrl-C feels immediate.
constexpr std::chrono::milliseconds kPollInterval{50};

// The ident of the interpreter's main thread, looked up once; 0 while unknown.
std::atomic<unsigned long> main_thread{0};

bool on_main_thread() {
  unsigned long main = main_thread.load(std::memory_order_relaxed);
  if (main == 0) {
    const Ref threading = checked(PyImport_ImportModule("threading"));
    const Ref thread = checked(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
    const Ref ident = checked(PyObject_GetAttrString(thread.get(), "ident"));
    main = PyLong_AsUnsignedLong(ident.get());
    if (PyErr_Occurred()) throw PyErrorSet{};
    main_thread.store(main, std::memory_order_relaxed);
  }
  return PyThread_get_thread_ident() == main;
}

}  // namespace

SignalPoll::SignalPoll() : wanted_(on_main_thread()) {}

void SignalPoll::arm(PyThreadState* state) {
  state_ = state;
  next_ = std::chrono::steady_clock::now() + kPollInterval;
}

void SignalPoll::poll() {
  if (std::chrono::steady_clock::now() < next_) return;
  PyEval_RestoreThread(state_);
  const bool raised = PyErr_CheckSignals() != 0;
  if (raised) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    type_ = Ref::steal_nullable(type);
    value_ = Ref::steal_nullable(value);
    traceback_ = Ref::steal_nullable(traceback);
  }
  state_ = PyEval_SaveThread();
  // Counted from now: time spent in the handlers is not the job's work.
  next_ = std::chrono::steady_clock::now() + kPollInterval;
  if (raised) throw Interrupted{};
}

void SignalPoll::raise_caught() {
  PyErr_Restore(type_.release(), value_.release(), traceback_.release());
  throw PyErrorSet{};
}

}  // namespace nuv::py
