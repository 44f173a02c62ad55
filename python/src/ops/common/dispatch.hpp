// The bodies every element-wise operation shares: convert the Python operands,
// broadcast, dispatch on the table and wrap the node in a new Array.
#pragma once

#include <algorithm>
#include <array>
#include <utility>

#include "array.hpp"
#include "nuv/ops/common/dispatch.hpp"
#include "nuv/ops/registry.hpp"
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
template <ops::common::TableName name, std::size_t N, class Extra = ops::common::NoExtra>
std::vector<DtypeScalarKind> table_types() {
  return entry_types(ops::dispatch_table<name, N, Extra>());
}
// Whether every entry takes its operands by exact type only (no promotion).
template <ops::common::TableName name, std::size_t N, class Extra = ops::common::NoExtra>
bool table_exact() {
  return std::ranges::all_of(ops::dispatch_table<name, N, Extra>().entries, [](const auto& entry) {
    return std::ranges::all_of(entry.operands, [](const ops::common::OperandSlot& slot) {
      return slot.cast_kind == ops::common::CastKind::Exact;
    });
  });
}
// The core table an operation dispatches on, as its record names it.
template <ops::common::TableName name, std::size_t N, class Extra = ops::common::NoExtra>
inline constexpr records::TableRef table_ref{name.text, N, table_types<name, N, Extra>,
                                             table_exact<name, N, Extra>};

// Functions of the parameters (a, b) and (array) over the table `name`.
template <ops::common::TableName name>
Ref binary_kernel(Arguments operands) {
  return dispatch_binary(ops::dispatch_table<name, 2>(), operands[0], operands[1]);
}
template <ops::common::TableName name>
Ref unary_kernel(Arguments operands) {
  return dispatch_unary(ops::dispatch_table<name, 1>(), operands[0], ops::common::NoExtra{});
}
inline constexpr std::array kBinaryParams{records::positional("a", records::any_type),
                                          records::positional("b", records::any_type)};
template <ops::common::TableName name>
inline constexpr Callable binary{binary_kernel<name>, kBinaryParams, table_ref<name, 2>};
template <ops::common::TableName name>
inline constexpr Callable unary{unary_kernel<name>, records::kUnaryParams, table_ref<name, 1>};

}  // namespace nuv::py
