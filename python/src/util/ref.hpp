// Owned Python references and the exception that says "a Python error is set".
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace nuv::py {

// Thrown after a Python exception has been set; the entry guard turns it into
// the NULL / -1 return the interpreter expects.
struct PyErrorSet {};

// Throws PyErrorSet when the interpreter reports a pending exception.
[[noreturn]] inline void throw_error_set() {
  throw PyErrorSet{};
}

// One strong reference, released on destruction. The GIL must be held wherever
// a Ref is made, copied or destroyed.
class Ref {
 public:
  Ref() = default;
  Ref(const Ref& other) : p_(other.p_) { Py_XINCREF(p_); }
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  // Takes over a new reference; NULL means the call that made it failed.
  static Ref steal(PyObject* p) {
    if (p == nullptr) throw_error_set();
    return Ref(p);
  }
  // Takes over a new reference that may legitimately be NULL.
  static Ref steal_nullable(PyObject* p) { return Ref(p); }
  static Ref borrow(PyObject* p) {
    Py_XINCREF(p);
    return Ref(p);
  }

  PyObject* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Hands the reference to the caller (the interpreter, or a stealing API).
  PyObject* release() { return std::exchange(p_, nullptr); }

 private:
  explicit Ref(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

// A new reference from an API call that returns NULL on failure.
inline Ref checked(PyObject* p) {
  return Ref::steal(p);
}

}  // namespace nuv::py
