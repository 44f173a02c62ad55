// Raising Python exceptions from C++ and the guard that every entry point runs
// its body under, so that no C++ exception ever reaches the interpreter.
#pragma once

#include <new>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "nuv/error.hpp"
#include "util/ref.hpp"
#include "util/release.hpp"

namespace nuv::py {

// Sets `type` with `message` as its one argument and throws PyErrorSet.
[[noreturn]] void raise(PyObject* type, std::string_view message);

template <class... Args>
[[noreturn]] void raise(PyObject* type, fmt::format_string<Args...> format, Args&&... args) {
  raise(type, std::string_view(fmt::format(format, std::forward<Args>(args)...)));
}

// As raise, with `note` attached (none when null or empty).
[[noreturn]] void raise_noted(PyObject* type, const char* note, std::string_view message);

template <class... Args>
[[noreturn]] void raise_noted(PyObject* type, const char* note, fmt::format_string<Args...> format,
                              Args&&... args) {
  raise_noted(type, note, std::string_view(fmt::format(format, std::forward<Args>(args)...)));
}

// Attaches a note to the pending exception (Python's add_note); keeps the
// exception as it is when the note itself cannot be added.
void add_note_to_pending(std::string_view note);

// "TypeError: message", the form used when one conversion failure is wrapped
// into another message; with `with_causes` each cause of the chain follows as
// ", caused by OverflowError: message". Clears the pending exception.
std::string take_pending_text(bool with_causes = false);

// Sets the Python exception for a C++ exception caught at the boundary: a
// library error becomes the exception its kind maps to (RuntimeError unless an
// argument was refused) with its message and its notes, bad_alloc MemoryError
// (with the text of an AllocationFailure, which names the size and what it was
// for),
// and anything else (a bug) nuv.InternalFault, which derives from BaseException.
void set_from_current_exception() noexcept;

// Runs an entry point's body. Deferred reference releases are drained first;
// every C++ exception becomes a Python exception and `failure` is returned.
template <class R, class F>
R guarded(R failure, F&& body) noexcept {
  drain_deferred_releases();
  try {
    return body();
  } catch (...) {
    set_from_current_exception();
    return failure;
  }
}

template <class F>
PyObject* guarded(F&& body) noexcept {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* { return body().release(); });
}

}  // namespace nuv::py
