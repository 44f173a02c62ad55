// Load-time records of the module's Python interface: module execution
// registers the functions they name, and an offline tool generates the type
// stubs from them.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nuv/dtype.hpp"

namespace nuv::py::records {

// A type as written in a stub, with the modules it needs imported.
struct TypeExpr {
  std::string text;
  std::vector<std::string> imports;
};
using TypeFn = TypeExpr (*)();
using TextFn = const char* (*)();

enum class ParamKind : std::uint8_t { PositionalOrKeyword, KeywordOnly };

// `module` names where the parameter's type comes from; null for built-in types.
struct Default {
  const char* text;
  const char* module = nullptr;
  const char* in_text_signature = nullptr;  // null: the text
};

struct Param {
  const char* name;
  ParamKind kind;
  TypeFn type;
  const Default* default_value;  // null: the parameter is required
};

// A docstring read from the registered object when asked, so the text exists
// once. Either a docstring (its text-signature header dropped on reading) or,
// for operators that have none of their own, the summary of the function they
// forward to with a pointer to it.
struct DocRef {
  const char* const* text = nullptr;
  const PyMethodDef* summary_of = nullptr;
};
std::string read_doc(const DocRef& doc);
// `doc` without a leading "name(...)\n--\n\n" header, as Python's __doc__ shows it.
std::string_view strip_signature(const char* doc);

using ClassIdentity = PyTypeObject* (*)();

// The module's functions stand in __all__ by section, then by name.
enum class Section : std::uint8_t {
  Io,
  Conversion,
  Arithmetic,
  Bitwise,
  Selection,
  Comparison,
  Shape,
  Unary,
  Classification,
  Reduction,
  Parts,
};

// The core's dispatch table an operation calls: the name it is registered
// under and its operand count; the element types of its entries, and whether
// every entry takes only operands of exactly its types, both of which look the
// table up.
struct TableRef {
  const char* name = nullptr;  // null: no table
  std::size_t operands = 0;
  std::vector<DtypeScalarKind> (*types)() = nullptr;
  bool (*exact)() = nullptr;
};

struct FunctionRecord {
  PyMethodDef* def;  // name and docstring of the registered function
  std::span<const Param> params;
  TypeFn returns;
  const std::source_location* source;
  Section section;
  const char* module = nullptr;     // absent: the package's root module
  const TableRef* table = nullptr;  // null: it calls no dispatch table
  FunctionRecord* next = nullptr;
};

// The key that orders the module's functions.
inline std::pair<Section, std::string_view> module_order(const FunctionRecord& record) {
  return {record.section, record.def->ml_name};
}

struct ClassRecord {
  const char* module;
  const char* name;
  DocRef doc;
  std::uint32_t flags;
  ClassIdentity identity;
  ClassRecord* next = nullptr;
};

struct GetterRecord {
  const char* name;
  TypeFn type;
  DocRef doc;
};

enum class MethodKind : std::uint8_t { Instance, Constructor };

struct MethodRecord {
  const char* name;
  std::span<const Param> params;  // the receiver excluded
  TypeFn returns;
  DocRef doc;
  MethodKind kind;
};

struct MethodsRecord {
  ClassIdentity identity;
  // Both read after static initialisation.
  std::span<const GetterRecord> (*getters)();
  std::span<const MethodRecord> (*methods)();
  const std::source_location* source;
  MethodsRecord* next = nullptr;
};

struct VariableRecord {
  const char* name;
  const char* module;
  TypeFn type;
  VariableRecord* next = nullptr;
};

// A dict whose known keys the stubs type one by one (a TypedDict of keys that
// may each be left out), so that a misspelt key is a type error.
struct FieldRecord {
  const char* name;
  TypeFn type;
};

struct TypedDictRecord {
  const char* module;
  const char* name;
  std::span<const FieldRecord> fields;
  TypedDictRecord* next = nullptr;
};

struct ModuleDocRecord {
  const char* module;
  TextFn doc;
  ModuleDocRecord* next = nullptr;
};

// One lock-free list per record kind; the head is constant-initialised, so a
// push from any load-time constructor finds it ready.
template <class Record>
struct Registry {
  static constinit inline std::atomic<Record*> head{nullptr};

  static void push(Record& record) {
    Record* current = head.load(std::memory_order_relaxed);
    do {
      record.next = current;
    } while (!head.compare_exchange_weak(current, &record, std::memory_order_release,
                                         std::memory_order_relaxed));
  }

  template <class F>
  static void for_each(F&& visit) {
    for (Record* r = head.load(std::memory_order_acquire); r != nullptr; r = r->next)
      visit(*r);
  }
};

// A load-time constructor: defining one pushes its record.
template <class Record>
struct Pushed {
  explicit Pushed(Record& record) { Registry<Record>::push(record); }
};

}  // namespace nuv::py::records

// Placed on the line just above a definition: defines `name_source`, the file,
// line and column of that spot, constant-initialised so that the stub records
// can point at it from any translation unit whatever the initialisation order.
#define NUV_STUB_SOURCE(name)                        \
  extern const ::std::source_location name##_source; \
  constinit const ::std::source_location name##_source = ::std::source_location::current();
