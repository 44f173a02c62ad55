// Turning operation records into built-in functions, methods and operators.
#include "records/operation.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "nuv/error.hpp"
#include "records/type_list_doc.hpp"
#include "util/error.hpp"

namespace nuv::py {

namespace {

// Operations use this form even without parameters, so both entry templates share one signature.
constexpr int kFlags = METH_FASTCALL | METH_KEYWORDS;

}  // namespace

// CPython splits this header off a docstring only if it starts with the function's own name and
// ends with the exact marker appended below. A keyword-only `c` defaulting to 0 after a plain `a`,
// with a receiver, gives "name($self, a, *, c=0)".
std::string text_signature(const char* name, std::span<const records::Param> params,
                           bool receiver) {
  std::string text = std::string(name) + "(";
  const char* separator = "";
  auto next = [&](std::string_view item) {
    text.append(separator).append(item);
    separator = ", ";
  };
  if (receiver) next("$self");
  bool keyword_only = false;
  for (const records::Param& param : params) {
    // The star is written once, before the first keyword-only parameter. Positional parameters
    // have to come earlier in the list, or the signature would show them as keyword-only.
    if (param.kind == records::ParamKind::KeywordOnly && !keyword_only) {
      next("*");
      keyword_only = true;
    }
    next(param.name);
    if (const records::Default* value = param.default_value; value != nullptr) {
      text.append("=").append(value->in_text_signature != nullptr ? value->in_text_signature
                                                                  : value->text);
    }
  }
  return text + ")\n--\n\n";
}

// A parameter without a default is marked as required, the same test by which text_signature()
// leaves out the "=".
std::vector<Param> binding(std::span<const records::Param> params) {
  std::vector<Param> out;
  for (const records::Param& param : params) {
    out.push_back({param.name, param.default_value == nullptr,
                   param.kind == records::ParamKind::KeywordOnly});
  }
  return out;
}

namespace {

// An operation with a table gets its type lists when the table is looked up
// (complete_operations); until then its docstring is the header alone.
std::string function_doc(const Operation& operation) {
  std::string header = text_signature(operation.name, operation.call.params, false);
  if (operation.call.table.types == nullptr) return header + operation.doc;
  return header;
}

// Without a doc of its own, a method shows the function's summary and a link to it.
std::string method_doc(const Operation& operation) {
  const ArrayMethod& method = operation.method;
  // An operation without a method gets an empty text and a definition with a null name, which
  // array_tables() skips.
  if (method.name == nullptr) return {};
  const std::string header = text_signature(method.name, method.params, true);
  if (method.doc != nullptr) return header + method.doc;
  const std::string_view doc(operation.doc);
  // The summary is the text before the first blank line; a doc without one is used whole, as the
  // search then returns npos.
  return fmt::format("{}{}\n\nSee [`nuv.{}()`][nuv.{}].", header, doc.substr(0, doc.find("\n\n")),
                     operation.name, operation.name);
}

}  // namespace

// The object points into itself: the definitions hold the docstrings' buffers, and `record` holds
// the address of `function_def`. That is why it cannot be copied and why the strings are declared
// before the definitions. `operation` is kept by reference and has to live as long as this object.
RegisteredOperation::RegisteredOperation(const Operation& operation, Entries entries)
    : operation(operation),
      entries(entries),
      function_params(binding(operation.call.params)),
      method_params(binding(operation.method.params)),
      function_doc(py::function_doc(operation)),
      method_doc(py::method_doc(operation)),
      function_def{operation.name, fastcall_function(entries.function), kFlags,
                   function_doc.c_str()},
      method_def{operation.method.name,
                 entries.method != nullptr ? fastcall_function(entries.method) : nullptr, kFlags,
                 method_doc.c_str()},
      record{&function_def,
             operation.call.params,
             operation.call.returns,
             &operation.source,
             operation.section,
             nullptr,
             operation.call.table.name != nullptr ? &operation.call.table : nullptr} {
  // Only the method form has a receiver to count. A function of ten parameters fits, and so does
  // its method taking the nine after the array, while a method with ten of its own would need
  // eleven places.
  if (std::max(function_params.size(), method_params.size() + 1) > kMaxArguments)
    contract_violation(fmt::format("{} takes more arguments than calls bind", operation.name));
  records::Registry<records::FunctionRecord>::push(record);
  records::Registry<RegisteredOperation>::push(*this);
}

std::vector<const RegisteredOperation*> operations_in_order() {
  std::vector<const RegisteredOperation*> out;
  for_each_operation([&](const RegisteredOperation& registered) { out.push_back(&registered); });
  std::ranges::sort(out, {}, [](const RegisteredOperation* registered) {
    return records::module_order(registered->record);
  });
  return out;
}

// The text is rebuilt from `operation.doc`, not added to the present docstring, so a second run
// gives the same result. That matters when complete_operations() is repeated after a throw partway
// through the list.
void RegisteredOperation::complete() {
  const records::TableRef& table = operation.call.table;
  if (table.types == nullptr) return;
  function_doc = text_signature(operation.name, operation.call.params, false) +
                 with_type_lists(operation.doc, table.types());
  // The assignment may have moved the string's buffer, so the definition has to be pointed at it
  // again.
  function_def.ml_doc = function_doc.c_str();
}

void complete_operations() {
  // A throw leaves it not done, to be tried again by the next caller.
  [[maybe_unused]] static const bool done = [] {
    records::Registry<RegisteredOperation>::for_each(
        [](RegisteredOperation& registered) { registered.complete(); });
    return true;
  }();
}

// The array starts as the receiver followed by nulls, which is how an absent optional argument
// reaches the kernel as null. A method with two parameters binds into places 1 and 2 and passes
// three arguments; a function with three binds into 0 to 2 and passes three as well.
PyObject* call_bound(const char* name, const std::vector<Param>& params, Kernel kernel,
                     PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    const std::size_t receiver = self != nullptr ? 1 : 0;
    std::array<PyObject*, kMaxArguments> arguments{self};
    bind_arguments(name, params, args, nargs, kwnames,
                   std::span(arguments).subspan(receiver, params.size()));
    return kernel(Arguments(arguments.data(), receiver + params.size()));
  });
}

// Function and method share one kernel and differ only in the name, the parameter list and the
// receiver. The function entry passes a null `self`, so the module object is never counted as an
// operand.
PyObject* call_operation(const RegisteredOperation& registered, bool as_method, PyObject* self,
                         PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Operation& operation = registered.operation;
  const std::vector<Param>& params =
      as_method ? registered.method_params : registered.function_params;
  PyObject* result = call_bound(as_method ? operation.method.name : operation.name, params,
                                operation.call.kernel, self, args, nargs, kwnames);
  // The null result is tested first because PyErr_ExceptionMatches() needs a pending error.
  // `nargs` leaves out the receiver and keyword arguments: a method with one parameter called as
  // a.reshape(3, 4) has 2 > 1 and qualifies.
  if (result == nullptr && operation.extra_positional_note != nullptr &&
      static_cast<std::size_t>(nargs) > params.size() && PyErr_ExceptionMatches(PyExc_TypeError)) {
    // The note is a courtesy: a failure while making it leaves the refusal as it is.
    PyObject *type, *value, *traceback;
    // The refusal is set aside so that the note function can use the Python API without an error
    // pending.
    PyErr_Fetch(&type, &value, &traceback);
    std::string note;
    try {
      note = operation.extra_positional_note(as_method,
                                             std::span(args, static_cast<std::size_t>(nargs)));
    } catch (...) {
      note.clear();
    }
    // An error left by the note function is dropped here. PyErr_Restore() then takes back the
    // three references, and this has to come before add_note_to_pending(), which works on the
    // pending error.
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    if (!note.empty()) add_note_to_pending(note);
  }
  return result;
}

// Nothing is bound or filled in: the kernel sees exactly the operands given, so one used by an
// operator must not read an argument beyond them. In a binary operator the array may be either
// operand, since Python calls the same slot for `2 - a`.
PyObject* call_operator(const Operation& operation, std::initializer_list<PyObject*> operands) {
  return guarded(
      [&] { return operation.call.kernel(Arguments(operands.begin(), operands.size())); });
}

PyObject* call_power(const Operation& operation, PyObject* a, PyObject* b, PyObject* modulo) {
  return guarded([&] {
    // Python passes None as the modulo for `**` and for pow() with two arguments.
    if (modulo != Py_None)
      raise(PyExc_NotImplementedError, "modulo argument to pow() is not supported");
    const std::array operands{a, b};
    return operation.call.kernel(operands);
  });
}

// The first comparison builds a table indexed by Python's operator codes, Py_LT (0) to Py_GE (5),
// so every operation must be registered by then. The entry is used without a null test: once one
// Compare operation installs this function, all six operators need one.
PyObject* array_richcompare(PyObject* self, PyObject* other, int op) {
  static const auto by_operator = [] {
    std::array<const Operation*, Py_GE + 1> table{};
    for_each_operation([&](const RegisteredOperation& registered) {
      const Operators& operators = registered.operation.operators;
      if (operators.kind == OperatorKind::Compare) table.at(operators.slot) = &registered.operation;
    });
    return table;
  }();
  return call_operator(*by_operator.at(op), {self, other});
}

}  // namespace nuv::py
