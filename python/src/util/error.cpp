// Exception mapping at the Python boundary.
#include "util/error.hpp"

#include <atomic>

#include "nuv/util/allocation.hpp"

namespace nuv::py {

namespace {

// Library and argument texts may carry bytes that are not UTF-8 (names read
// from outside); they are decoded with replacement rather than lost.
void set_text(PyObject* type, std::string_view message) noexcept {
  PyObject* text =
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text != nullptr) {
    PyErr_SetObject(type, text);
    Py_DECREF(text);
  }
}

// Raised for a broken invariant inside the module. It derives from
// BaseException so that `except Exception` does not swallow a bug; it is not
// exported, since no caller is meant to handle it.
PyObject* internal_fault_type() noexcept {
  static std::atomic<PyObject*> cell{nullptr};
  if (PyObject* type = cell.load(std::memory_order_acquire)) return type;
  PyObject* made = PyErr_NewExceptionWithDoc(
      "nuv.InternalFault", "A broken invariant inside nuv (a bug, not a usage error).",
      PyExc_BaseException, nullptr);
  if (made == nullptr) return nullptr;
  PyObject* expected = nullptr;
  if (cell.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return made;
  Py_DECREF(made);
  return expected;
}

void set_internal_fault(std::string_view message) noexcept {
  PyObject* type = internal_fault_type();
  if (type == nullptr) return;  // the failure to make the type stays set
  set_text(type, message);
}

// "TypeError: message" for one exception object.
std::string exception_text(PyObject* value) {
  std::string name = Py_TYPE(value)->tp_name;
  // Builtin names carry no module prefix; others do, and the short name is wanted.
  if (const auto dot = name.rfind('.'); dot != std::string::npos) name = name.substr(dot + 1);
  const Ref text = Ref::steal_nullable(PyObject_Str(value));
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return name + ": <exception str() failed>";
  }
  return name + ": " + utf8;
}

// The Python exception of each kind of library error.
PyObject* exception_type(ErrorKind kind) noexcept {
  const struct {
    ErrorKind kind;
    PyObject* type;
  } table[] = {
      {ErrorKind::InvalidIndex, PyExc_RuntimeError},
      {ErrorKind::InvalidBufferSize, PyExc_RuntimeError},
      {ErrorKind::TooManyDimensions, PyExc_RuntimeError},
      {ErrorKind::InvalidShapeOperation, PyExc_RuntimeError},
      {ErrorKind::UnsupportedDtype, PyExc_RuntimeError},
      {ErrorKind::InvalidArgument, PyExc_RuntimeError},
      {ErrorKind::Io, PyExc_RuntimeError},
      {ErrorKind::InvalidArchive, PyExc_RuntimeError},
      {ErrorKind::CodecError, PyExc_RuntimeError},
      {ErrorKind::ArgumentType, PyExc_TypeError},
      {ErrorKind::ArgumentValue, PyExc_ValueError},
      {ErrorKind::TreeDepth, PyExc_RecursionError},
  };
  for (const auto& row : table)
    if (row.kind == kind) return row.type;
  return PyExc_RuntimeError;
}

}  // namespace

void raise(PyObject* type, std::string_view message) {
  set_text(type, message);
  throw PyErrorSet{};
}

void raise_noted(PyObject* type, const char* note, std::string_view message) {
  set_text(type, message);
  if (note != nullptr && *note != '\0') add_note_to_pending(note);
  throw PyErrorSet{};
}

void add_note_to_pending(std::string_view note) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr) {
    PyObject* result = PyObject_CallMethod(value, "add_note", "s#", note.data(),
                                           static_cast<Py_ssize_t>(note.size()));
    if (result == nullptr) {
      PyErr_Clear();
    } else {
      Py_DECREF(result);
    }
  }
  PyErr_Restore(type, value, traceback);
}

std::string take_pending_text(bool with_causes) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  const Ref owned_type = Ref::steal_nullable(type);
  const Ref owned_value = Ref::steal_nullable(value);
  const Ref owned_traceback = Ref::steal_nullable(traceback);
  if (value == nullptr) return "Exception: <exception str() failed>";
  std::string text = exception_text(value);
  if (!with_causes) return text;
  // A cycle of causes is possible in principle; a chain longer than any real
  // one is cut off.
  Ref cause = Ref::steal_nullable(PyException_GetCause(value));
  for (int depth = 0; cause && depth < 32; ++depth) {
    text += ", caused by " + exception_text(cause.get());
    cause = Ref::steal_nullable(PyException_GetCause(cause.get()));
  }
  return text;
}

void set_from_current_exception() noexcept {
  try {
    throw;
  } catch (const PyErrorSet&) {
    if (!PyErr_Occurred()) set_internal_fault("error reported without an exception set");
  } catch (const nuv::Error& e) {
    set_text(exception_type(e.kind()), e.message());
    for (const std::string& note : e.notes())
      add_note_to_pending(note);
  } catch (const AllocationFailure& e) {
    set_text(PyExc_MemoryError, e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    set_internal_fault(e.what());
  } catch (...) {
    set_internal_fault("internal error of unknown type");
  }
}

}  // namespace nuv::py
