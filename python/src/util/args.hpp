// Binding of fast-call arguments (positional array plus keyword names) to a
// fixed parameter list, with the interpreter's usual messages.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "util/ref.hpp"

namespace nuv::py {

struct Param {
  const char* name;  // a literal
  bool required = false;
  bool keyword_only = false;
};

// Fills `out` (one slot per parameter) with borrowed references, NULL for
// arguments not given. Raises TypeError for a surplus, missing, repeated or
// unknown argument.
void bind_arguments(std::string_view function, std::span<const Param> params, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> out);

template <std::size_t N>
struct Signature {
  std::string_view function;
  std::array<Param, N> params;

  std::array<PyObject*, N> bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) const {
    std::array<PyObject*, N> out{};
    bind_arguments(function, params, args, nargs, kwnames, out);
    return out;
  }
};

// A METH_FASTCALL | METH_KEYWORDS function as the PyCFunction a PyMethodDef holds.
inline PyCFunction fastcall_function(PyObject* (*f)(PyObject*, PyObject* const*, Py_ssize_t,
                                                    PyObject*)) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// An optional argument: absent and None are the same.
inline PyObject* none_as_absent(PyObject* arg) {
  return arg == Py_None ? nullptr : arg;
}

// Checks the type of an optional argument (None allowed); raises TypeError
// naming the argument and noting it.
void check_optional_type(PyObject* arg, PyTypeObject* type, std::string_view argument,
                         std::string_view type_text);

}  // namespace nuv::py
