// Stub records of the classes Array and ReadContext, their methods and
// properties, the module's __version__ and its docstring.
#include <algorithm>
#include <vector>

#include "array.hpp"
#include "codec.hpp"
#include "lib.hpp"
#include "nuv/error.hpp"
#include "ops/common/operation.hpp"
#include "ops/complex.hpp"
#include "ops/shape_ops.hpp"
#include "stubs/types.hpp"

namespace nuv::py {

// Describes the classes Array and ReadContext, the module's version variable and its docstring to
// the stub registries. Constant tables list the members, and array_methods merges the Array's
// table with the registered operations when it is first asked. The records at the end tie tables,
// docstrings and source positions together, and the Pushed objects after them link each record
// into its registry at load time. A class record and its methods record share an identity
// function, by which a reader pairs them.
extern const std::source_location array_type_source;
// The records take just the address of these positions, which is a constant even though the
// definitions are elsewhere.
extern const std::source_location read_context_type_source;

namespace stubs {
namespace {

// Operators and protocol methods, which the interpreter documents generically.
constexpr const char* kLenDoc = "The first extent; ValueError for a zero-dimensional array.";
constexpr const char* kGetItemDoc =
    "Decodes the region that a basic index selects into a new NumPy array, as\n"
    "`numpy(index)` does.";
constexpr const char* kTextDoc = "The text form, Array(shape=(...), dtype=...).";
constexpr const char* kBoolDoc =
    "The truth value of the one element; ValueError for any other size, as NumPy.";

// For methods that take nothing but the receiver, which parameter lists leave out.
constexpr std::array kNoParams = std::array<Param, 0>{};
// `index` may be given by position or by name, `context` by name alone; both may be omitted.
constexpr std::array kNumpyParams{positional("index", optional<any_type>, &kNone),
                                  keyword("context", optional<read_context_class>, &kNone)};
constexpr std::array kIndexParams{positional("index", any_type)};
constexpr std::array kArrayProtocolParams{positional("dtype", optional<any_type>, &kNone),
                                          positional("copy", optional<bool_type>, &kNone)};
constexpr std::array kCompactMethodParams{keyword("params", optional<array_params_type>, &kNone),
                                          keyword("context", optional<read_context_class>, &kNone)};

// Keeps the address of the definition's docstring field, not the text, so the definition must live
// as long as the record.
constexpr DocRef doc_of(const PyMethodDef& def) {
  return {&def.ml_doc, nullptr};
}
// Stores the address of the pointer itself, so the argument must be a variable with static storage
// such as kLenDoc. A bare string literal would bind to a temporary pointer.
constexpr DocRef doc_of(const char* const& text) {
  return {&text, nullptr};
}

// A place in the Array's stub: a method of the class's own, or the method
// and operators of the operation named.
struct ArrayMember {
  // Used when `operation` is null; otherwise it stays empty and array_methods does not read it.
  MethodRecord own;
  const char* operation = nullptr;
};

// The result type defaults to Array, which "compact" relies on; the other methods in the table
// name theirs.
constexpr ArrayMember method(const char* name, std::span<const Param> params, DocRef doc,
                             TypeFn returns = array_class) {
  return {{name, params, returns, doc, MethodKind::Instance}};
}
constexpr ArrayMember operation(const char* name) {
  return {{}, name};
}

constexpr std::array kArrayGetters{
    GetterRecord{"shape", shape_type, doc_of(array_shape_doc)},
    GetterRecord{"ndim", int_type, doc_of(array_ndim_doc)},
    GetterRecord{"size", int_type, doc_of(array_size_doc)},
    GetterRecord{"dtype", numpy_dtype, doc_of(array_dtype_doc)},
    GetterRecord{"T", array_class, doc_of(array_T_doc)},
    GetterRecord{"real", array_class, doc_of(array_real_doc)},
    GetterRecord{"imag", array_class, doc_of(array_imag_doc)},
};

// The order of the Array's stub. An operation with Array members that is not
// named here follows the last entry.
constexpr std::array kArrayMembers{
    method("__len__", kNoParams, doc_of(kLenDoc), int_type),
    method("numpy", kNumpyParams, doc_of(array_numpy_doc), numpy_array),
    method("__getitem__", kIndexParams, doc_of(kGetItemDoc), numpy_array),
    method("__array__", kArrayProtocolParams, doc_of(array_array_doc), numpy_array),
    method("__bool__", kNoParams, doc_of(kBoolDoc), bool_type),
    method("read_ctx", kNoParams, doc_of(array_read_ctx_doc), read_context_class),
    method("compact", kCompactMethodParams, doc_of(array_compact_doc)),
    method("__str__", kNoParams, doc_of(kTextDoc), str_type),
    method("__repr__", kNoParams, doc_of(kTextDoc), str_type),
    operation("write_array"),
    operation("add"),
    operation("subtract"),
    operation("multiply"),
    operation("divide"),
    operation("floor_divide"),
    operation("power"),
    operation("negative"),
    operation("absolute"),
    operation("exp"),
    operation("sqrt"),
    operation("square"),
    operation("ceil"),
    operation("floor"),
    operation("round"),
    operation("bitwise_and"),
    operation("bitwise_or"),
    operation("bitwise_xor"),
    operation("bitwise_not"),
    operation("bitwise_left_shift"),
    operation("less"),
    operation("less_equal"),
    operation("greater"),
    operation("greater_equal"),
    operation("equal"),
    operation("not_equal"),
    operation("all"),
    operation("any"),
    operation("max"),
    operation("min"),
    operation("argmax"),
    operation("argmin"),
    operation("sum"),
    operation("mean"),
    operation("product"),
    operation("std"),
    operation("var"),
    operation("astype"),
    operation("reshape"),
    operation("flatten"),
    operation("permute_axes"),
    operation("broadcast"),
    operation("slice"),
    operation("squeeze"),
    operation("unsqueeze"),
    operation("repeat"),
    operation("flip"),
    operation("roll"),
    operation("tile"),
    operation("sin"),
    operation("cos"),
    operation("tan"),
    operation("asin"),
    operation("acos"),
    operation("atan"),
    operation("log"),
    operation("clamp"),
    operation("sign"),
    operation("is_finite"),
    operation("is_infinite"),
    operation("is_nan"),
    operation("insert_axis"),
    operation("remove_axis"),
};

// The constructor shares the docstring of the class, and its kind makes the dump write
// "constructor" instead of "instance".
constexpr std::array kReadContextMethods{
    MethodRecord{"__new__", kNoParams, read_context_class, doc_of(read_context_doc),
                 MethodKind::Constructor},
};

// Operations not placed above follow, in the module's order.
std::span<const MethodRecord> array_methods() {
  // Built on the first call, since at load time other translation units may not have registered
  // their operations yet. The vector is static, so the returned span stays valid.
  static const std::vector<MethodRecord> methods = [] {
    std::vector<MethodRecord> out;
    // A local list of pointers from which each placed operation is removed; what is left at the
    // end has no place in kArrayMembers.
    std::vector<const RegisteredOperation*> operations = operations_in_order();
    for (const ArrayMember& member : kArrayMembers) {
      if (member.operation == nullptr) {
        out.push_back(member.own);
        continue;
      }
      // Compares the characters of the names, not their addresses.
      const auto placed = std::ranges::find(operations, std::string_view(member.operation),
                                            [](const RegisteredOperation* registered) {
                                              return std::string_view(registered->operation.name);
                                            });
      // Catches a misspelt or removed operation before `placed` is dereferenced. A name listed
      // twice in kArrayMembers fails here too, as its first use erased the operation.
      if (placed == operations.end())
        contract_violation("the Array's stub names an operation that is not registered");
      // Must come before the erase, which invalidates `placed`. One operation may stand for
      // several stub members, such as a method and its operators.
      append_stub_members(**placed, out);
      operations.erase(placed);
    }
    // A newly registered operation with Array members therefore reaches the stub without an edit
    // to kArrayMembers; adding it there just chooses its position.
    for (const RegisteredOperation* registered : operations)
      append_stub_members(*registered, out);
    return out;
  }();
  return methods;
}

std::span<const MethodRecord> read_context_methods() {
  return kReadContextMethods;
}

// Wraps the docstring in a function because the record wants one to call, so the text is fetched
// when the dump is made.
const char* module_docstring() {
  return module_doc;
}

// constinit has the record complete before any constructor runs, so a push finds it ready. It
// can't be const, because the push writes its `next` link.
constinit ClassRecord array_record{"nuv", "Array", doc_of(array_doc), 0, array_type};
constinit ClassRecord read_context_record{"nuv", "ReadContext", doc_of(read_context_doc), 0,
                                          read_context_type};
// array_type must be the function used in array_record, or the dump could not name the class of
// these methods.
constinit MethodsRecord array_methods_record{array_type, kArrayGetters, array_methods,
                                             &array_type_source};
constinit MethodsRecord read_context_methods_record{
    read_context_type, {}, read_context_methods, &read_context_type_source};
constinit VariableRecord version_record{"__version__", "nuv", str_type};
constinit ModuleDocRecord module_doc_record{"nuv", module_docstring};

// These objects exist for their constructors: without one, its record would be missing from the
// dump. The registry keeps the record's address, which is why the records are namespace-scope
// variables, and each record may be pushed once, as a second push would overwrite its `next` link.
const Pushed<ClassRecord> array_pushed{array_record};
const Pushed<ClassRecord> read_context_pushed{read_context_record};
const Pushed<MethodsRecord> array_methods_pushed{array_methods_record};
const Pushed<MethodsRecord> read_context_methods_pushed{read_context_methods_record};
const Pushed<VariableRecord> version_pushed{version_record};
const Pushed<ModuleDocRecord> module_doc_pushed{module_doc_record};

}  // namespace
}  // namespace stubs
}  // namespace nuv::py
