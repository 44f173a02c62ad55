// Exception mapping at the Python boundary.
#include "util/error.hpp"

namespace nuv::py {

void raise(PyObject* type, std::string_view message) {
  PyObject* text =
      PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
  if (text != nullptr) {
    PyErr_SetObject(type, text);
    Py_DECREF(text);
  }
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

std::string take_pending_text() {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  const Ref owned_type = Ref::steal_nullable(type);
  const Ref owned_value = Ref::steal_nullable(value);
  const Ref owned_traceback = Ref::steal_nullable(traceback);
  std::string name = "Exception";
  if (type != nullptr && PyType_Check(type)) {
    name = reinterpret_cast<PyTypeObject*>(type)->tp_name;
    // Builtin names carry no module prefix; others do, and the short name is wanted.
    if (const auto dot = name.rfind('.'); dot != std::string::npos) name = name.substr(dot + 1);
  }
  const Ref text = Ref::steal_nullable(value != nullptr ? PyObject_Str(value) : nullptr);
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return name + ": <exception str() failed>";
  }
  return name + ": " + utf8;
}

void set_from_current_exception() noexcept {
  try {
    throw;
  } catch (const PyErrorSet&) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "nuv: error reported without an exception set");
    }
  } catch (const nuv::Error& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "nuv: internal error of unknown type");
  }
}

}  // namespace nuv::py
