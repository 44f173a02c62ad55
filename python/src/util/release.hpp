// Python references held by core nodes, which may be dropped on threads that do
// not hold the GIL: such releases are queued and carried out at the next entry.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

namespace nuv::py {

// Releases everything queued so far. Needs the GIL; never fails.
void drain_deferred_releases() noexcept;

// The owner handed to a plain view over NumPy memory: a buffer export of the
// array (which also holds a strong reference to it), so the memory can be
// neither freed nor resized while the view lives. Safe to destroy anywhere.
class BufferExport {
 public:
  // Takes a strided, read-only export of `array`. Throws PyErrorSet on failure.
  static std::shared_ptr<const void> make(PyObject* array);

  struct Pending;
  explicit BufferExport(std::unique_ptr<Pending> node);
  BufferExport(const BufferExport&) = delete;
  BufferExport& operator=(const BufferExport&) = delete;
  ~BufferExport();

 private:
  // Allocated up front so that queueing in the destructor cannot fail.
  std::unique_ptr<Pending> node_;
};

}  // namespace nuv::py
