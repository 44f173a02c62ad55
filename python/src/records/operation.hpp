// The record of a Python-facing operation: everything the module function, the
// Array method, the operators and the type-stub records are made from, so that
// an operation is written down once, beside the kernel it calls.
#pragma once

#include <Python.h>

#include <source_location>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "nuv/dtype.hpp"
#include "records/registry.hpp"
#include "records/types.hpp"
#include "util/args.hpp"
#include "util/ref.hpp"

namespace nuv::py {

// The operands and arguments in parameter order; null where an optional one is absent.
using Arguments = std::span<PyObject* const>;
using Kernel = Ref (*)(Arguments);

enum class OperatorKind : std::uint8_t { None, Unary, Binary, Power, Compare };

// An operator method as the stubs show it.
struct StubOperator {
  const char* name;
  std::span<const records::Param> params;
};

// How Array operators reach the operation: through the number slot `slot`, or
// (Compare) through rich comparison with the operator `slot` (Py_LT, ...).
struct Operators {
  OperatorKind kind = OperatorKind::None;
  int slot = 0;
  std::span<const StubOperator> stubs;
};

// The Array method forwarding to the operation, the array as first operand.
struct ArrayMethod {
  const char* name = nullptr;  // null: no method
  std::span<const records::Param> params;
  // Without its text-signature header; null: the function's summary and a
  // link to the function.
  const char* doc = nullptr;
  bool named_as_operation = false;
  bool takes_function_params = false;

  constexpr ArrayMethod() = default;
  // A method with the operation's own name, taking the function's parameters
  // after the array; the record fills both in.
  constexpr ArrayMethod(const char* doc)
      : doc(doc), named_as_operation(true), takes_function_params(true) {}
  constexpr ArrayMethod(const char* name, const char* doc)
      : name(name), doc(doc), takes_function_params(true) {}
  // A method with the operation's own name and parameters of its own.
  constexpr ArrayMethod(std::span<const records::Param> params, const char* doc)
      : params(params), doc(doc), named_as_operation(true) {}
  constexpr ArrayMethod(const char* name, std::span<const records::Param> params, const char* doc)
      : name(name), params(params), doc(doc) {}
};

// The kernel, the parameters whose arguments it takes, its dispatch table and
// what it returns.
struct Callable {
  Kernel kernel;
  std::span<const records::Param> params;
  records::TableRef table{};
  records::TypeFn returns = records::array_class;
};

// A second name of the module function; aliases follow the module's own names
// in __all__, by `rank`.
struct Alias {
  const char* name = nullptr;
  int rank = 0;
};

struct Operation {
  const char* name;
  std::source_location source;
  records::Section section;
  Callable call;
  // Without its text-signature header, which the parameters give; "{types}"
  // stands for the table's element types (see with_type_lists).
  const char* doc;
  ArrayMethod method{};
  Operators operators{};
  Alias alias{};
  // A note for a call given more positional arguments than it takes, where
  // NumPy's form of the call takes them (a.reshape(3, 4)); empty for none.
  std::string (*extra_positional_note)(bool as_method, std::span<PyObject* const> given) = nullptr;
};

// The run-time objects made from one record when the module is loaded; every
// one joins a list that module execution and the Array class read.
class RegisteredOperation {
 public:
  using Fastcall = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
  struct Entries {
    Fastcall function;
    Fastcall method;
    void* slot;
  };
  RegisteredOperation(const Operation& operation, Entries entries);
  RegisteredOperation(const RegisteredOperation&) = delete;
  RegisteredOperation& operator=(const RegisteredOperation&) = delete;
  // The function's docstring with its table's element types (see
  // complete_operations).
  void complete();

  const Operation& operation;
  Entries entries;
  std::vector<Param> function_params;
  std::vector<Param> method_params;
  std::string function_doc;
  std::string method_doc;
  PyMethodDef function_def;
  PyMethodDef method_def;
  records::FunctionRecord record;
  RegisteredOperation* next = nullptr;
};

// "name(a, b=None, *, c=0)\n--\n\n", the header from which Python reads
// __text_signature__; `receiver` puts "$self" first.
std::string text_signature(const char* name, std::span<const records::Param> params, bool receiver);
// The parameters as argument binding takes them.
std::vector<Param> binding(std::span<const records::Param> params);
// The receiver plus the longest parameter list a call binds.
inline constexpr std::size_t kMaxArguments = 10;
// Binds the arguments to `params` and calls `kernel` with the receiver (if
// any) before them.
PyObject* call_bound(const char* name, const std::vector<Param>& params, Kernel kernel,
                     PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Every registered operation, once static initialisation is over.
template <class F>
void for_each_operation(F&& visit) {
  records::Registry<RegisteredOperation>::for_each(visit);
}

// Every registered operation, by section and name: the order of __all__.
std::vector<const RegisteredOperation*> operations_in_order();

// Looks up every operation's dispatch table and writes its element types into
// the function's docstring. Runs once, after every table has registered
// (static initialisation over), before a function is made or a record read;
// throws nuv::Error when the core has no table under an operation's name.
void complete_operations();

// Calls the kernel with the receiver (if any) before the bound arguments.
PyObject* call_operation(const RegisteredOperation& registered, bool as_method, PyObject* self,
                         PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* call_operator(const Operation& operation, std::initializer_list<PyObject*> operands);
// pow() with a modulo is refused before the operands are looked at.
PyObject* call_power(const Operation& operation, PyObject* a, PyObject* b, PyObject* modulo);
// The Array's rich comparison, over the operations registered with Compare operators.
PyObject* array_richcompare(PyObject* self, PyObject* other, int op);

namespace operation_entries {

template <const RegisteredOperation& r>
PyObject* function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_operation(r, false, nullptr, args, nargs, kwnames);
}
template <const RegisteredOperation& r>
PyObject* method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_operation(r, true, self, args, nargs, kwnames);
}
template <const Operation& op>
PyObject* unary_slot(PyObject* a) {
  return call_operator(op, {a});
}
template <const Operation& op>
PyObject* binary_slot(PyObject* a, PyObject* b) {
  return call_operator(op, {a, b});
}
template <const Operation& op>
PyObject* power_slot(PyObject* a, PyObject* b, PyObject* modulo) {
  return call_power(op, a, b, modulo);
}

template <const Operation& op, const RegisteredOperation& r>
RegisteredOperation::Entries make() {
  constexpr OperatorKind kind = op.operators.kind;
  void* slot = nullptr;
  if constexpr (kind == OperatorKind::Unary) slot = reinterpret_cast<void*>(unary_slot<op>);
  if constexpr (kind == OperatorKind::Binary) slot = reinterpret_cast<void*>(binary_slot<op>);
  if constexpr (kind == OperatorKind::Power) slot = reinterpret_cast<void*>(power_slot<op>);
  return {function<r>, op.method.name != nullptr ? method<r> : nullptr, slot};
}

}  // namespace operation_entries

// The record with its method's name and parameters filled in where they are
// the operation's.
constexpr Operation with_method_completed(Operation operation) {
  if (operation.method.named_as_operation) operation.method.name = operation.name;
  if (operation.method.takes_function_params)
    operation.method.params = operation.call.params.subspan(1);
  return operation;
}

// Registers the operation `op` at load time; stands at the start of a line, so
// the record's location is where the operation is defined. The registered
// object is not const: the interpreter holds its PyMethodDefs by plain pointer.
#define NUV_FUNCTION(op, section, ...)                                                    \
  constexpr ::nuv::py::Operation op##_operation = ::nuv::py::with_method_completed(       \
      ::nuv::py::Operation{#op, ::std::source_location::current(),                        \
                           ::nuv::py::records::Section::section, __VA_ARGS__});           \
  extern ::nuv::py::RegisteredOperation op##_registered;                                  \
  ::nuv::py::RegisteredOperation op##_registered {                                        \
    op##_operation, ::nuv::py::operation_entries::make<op##_operation, op##_registered>() \
  }

// The parameters of operators taking one operand, and of those taking none.
inline constexpr std::array kOtherParams{records::positional("other", records::any_type)};
inline constexpr std::array<records::Param, 0> kNoParams{};

// A kernel calling `body` with the arguments one by one.
template <class... P>
constexpr std::size_t arity(Ref (*)(P...)) {
  return sizeof...(P);
}
template <auto body>
Ref forward(Arguments arguments) {
  return [&]<std::size_t... i>(std::index_sequence<i...>) {
    return body(arguments[i]...);
  }
  (std::make_index_sequence<arity(body)>{});
}

// The stubs of an operator and its reflected form, both taking `other`; of an
// operator taking `other`; of one taking nothing.
template <records::Text name, records::Text reflected>
inline constexpr std::array<StubOperator, 2> reflected_pair{
    {{name.value, kOtherParams}, {reflected.value, kOtherParams}}};
template <records::Text name>
inline constexpr std::array<StubOperator, 1> taking_other{{{name.value, kOtherParams}}};
template <records::Text name>
inline constexpr std::array<StubOperator, 1> taking_none{{{name.value, kNoParams}}};

}  // namespace nuv::py
