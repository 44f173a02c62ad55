// What every one-operand element-wise entry point shares: the dispatch body
// and the module-function, method and property forms around a body.
#pragma once

#include <array>
#include <utility>

#include "array.hpp"
#include "nuv/ops/common/dispatch.hpp"
#include "ops/common/operand.hpp"
#include "util/args.hpp"
#include "util/error.hpp"

namespace nuv::py {

// A new Array over the node the table's first admitting entry builds for
// `array` (any Python value). Raises the operand conversion errors and
// RuntimeError for the dispatch error.
template <class Extra>
Ref dispatch_unary(const ops::common::OpDescriptor<1, Extra>& table, PyObject* array, Extra extra) {
  std::array<Operand, 1> operands{Operand::from_any_impl(array, false)};
  return wrap_array(
      nuv::Array(ops::common::dispatch_args(table, std::move(operands), std::move(extra))));
}

using UnaryBody = Ref (*)(PyObject*);

// Module function with the one parameter `array`.
template <UnaryBody body, const char* name>
PyObject* unary_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static const Signature<1> signature{name, {{{"array", true}}}};
    const auto [array] = signature.bind(args, nargs, kwnames);
    return body(array);
  });
}

// Array method without parameters: the array is the operand.
template <UnaryBody body, const char* name>
PyObject* unary_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static const Signature<0> signature{name, {}};
    signature.bind(args, nargs, kwnames);
    return body(self);
  });
}

// Property getter and number slot: the array is the operand.
template <UnaryBody body>
PyObject* unary_getter(PyObject* self, void*) {
  return guarded([&] { return body(self); });
}
template <UnaryBody body>
PyObject* unary_slot(PyObject* self) {
  return guarded([&] { return body(self); });
}

inline PyCFunction as_fastcall(PyObject* (*f)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace nuv::py
