// The bodies every element-wise operation shares: convert the Python operands,
// broadcast, dispatch on the table and wrap the node in a new Array.
#pragma once

#include <array>
#include <utility>

#include "array.hpp"
#include "nuv/ops/common/dispatch.hpp"
#include "ops/common/operand.hpp"
#include "records/operation.hpp"
#include "records/type_list_doc.hpp"
#include "util/ref.hpp"

// The docstring paragraph of every operation whose operands may be Python ints.
#define NUV_WEAK_INT_DOC                                                             \
  "A Python int must fit the integer type chosen for it: one that does not raises\n" \
  "OverflowError (\"Python integer 1000 out of bounds for int8\"), as in NumPy 2.\n\n"

namespace nuv::py {

// A new Array over the node the table's first admitting entry builds for a and
// b (any Python values). Raises the operand conversion errors (a's first),
// RuntimeError for shapes that do not broadcast and for the dispatch error.
std::array<Operand, 2> broadcast_pair(PyObject* a, PyObject* b);

template <class Extra = ops::common::NoExtra>
Ref dispatch_binary(const ops::common::OpDescriptor<2, Extra>& table, PyObject* a, PyObject* b,
                    Extra extra = {}) {
  return wrap_array(
      nuv::Array(ops::common::dispatch_args(table, broadcast_pair(a, b), std::move(extra))));
}

// The same for one operand, `array` (any Python value).
template <class Extra>
Ref dispatch_unary(const ops::common::OpDescriptor<1, Extra>& table, PyObject* array, Extra extra) {
  std::array<Operand, 1> operands{Operand::from_any_impl(array, false)};
  return wrap_array(
      nuv::Array(ops::common::dispatch_args(table, std::move(operands), std::move(extra))));
}

// The element types of a table's entries, for its operation's docstring.
template <auto table>
std::vector<DtypeScalarKind> table_types() {
  return entry_types(table());
}

// Functions of the parameters (a, b) and (array) over a dispatch table.
template <const ops::common::OpDescriptor<2>& (*table)()>
Ref binary_kernel(Arguments operands) {
  return dispatch_binary(table(), operands[0], operands[1]);
}
template <const ops::common::OpDescriptor<1>& (*table)()>
Ref unary_kernel(Arguments operands) {
  return dispatch_unary(table(), operands[0], ops::common::NoExtra{});
}
inline constexpr std::array kBinaryParams{records::positional("a", records::any_type),
                                          records::positional("b", records::any_type)};
template <const ops::common::OpDescriptor<2>& (*table)()>
inline constexpr Callable binary{binary_kernel<table>, kBinaryParams, table_types<table>};
template <const ops::common::OpDescriptor<1>& (*table)()>
inline constexpr Callable unary{unary_kernel<table>, records::kUnaryParams, table_types<table>};

}  // namespace nuv::py
