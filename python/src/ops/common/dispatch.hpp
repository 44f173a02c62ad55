// The body every binary element-wise operation shares (convert, broadcast,
// dispatch, wrap) and the module function made from it.
#pragma once

#include "nuv/ops/common/dispatch.hpp"
#include "util/args.hpp"
#include "util/error.hpp"
#include "util/module.hpp"
#include "util/ref.hpp"

// The docstring paragraph of every operation whose operands may be Python ints.
#define NUV_WEAK_INT_DOC                                                             \
  "A Python int must fit the integer type chosen for it: one that does not raises\n" \
  "OverflowError (\"Python integer 1000 out of bounds for int8\"), as in NumPy 2.\n\n"

namespace nuv::py {

// A new Array over the node the table's first admitting entry builds for a and
// b (any Python values). Raises the operand conversion errors (a's first),
// RuntimeError for shapes that do not broadcast and for the dispatch error.
Ref dispatch_binary(const ops::common::OpDescriptor<2>& table, PyObject* a, PyObject* b);

using BinaryTable = const ops::common::OpDescriptor<2>& (*)();

template <BinaryTable table>
Ref binary_body(PyObject* a, PyObject* b) {
  return dispatch_binary(table(), a, b);
}

// Module function "name(a, b)", both parameters by position or keyword.
template <BinaryTable table, const char* name>
PyObject* binary_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static const Signature<2> signature{name, {{{"a", true}, {"b", true}}}};
    const auto [a, b] = signature.bind(args, nargs, kwnames);
    return dispatch_binary(table(), a, b);
  });
}

}  // namespace nuv::py
