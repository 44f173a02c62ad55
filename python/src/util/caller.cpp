// The caller's package, from the running Python frame's globals.
#include "util/caller.hpp"

#include <string_view>

#include "util/ref.hpp"

namespace nuv::py {

// Reads __name__ from the running frame's globals and returns the part before its first dot, or
// the whole name if it has none. Lookup failures yield an empty string with the Python error
// cleared, so callers need no error handling.
std::string calling_package() {
  PyFrameObject* frame = PyEval_GetFrame();
  if (frame == nullptr) return {};
  const Ref globals = Ref::steal_nullable(PyFrame_GetGlobals(frame));
  if (!globals) {
    PyErr_Clear();
    return {};
  }
  PyObject* name = PyDict_GetItemString(globals.get(), "__name__");
  if (name == nullptr || !PyUnicode_Check(name)) return {};
  const char* text = PyUnicode_AsUTF8(name);
  if (text == nullptr) {
    PyErr_Clear();
    return {};
  }
  const std::string_view module(text);
  return std::string(module.substr(0, module.find('.')));
}

}  // namespace nuv::py
