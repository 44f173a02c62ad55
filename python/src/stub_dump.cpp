// A JSON view of the stub registries, for tests and the stub writer: the one
// reader inside the module, reached only through its C symbol, never from
// Python code.
#include <cstdio>
#include <initializer_list>
#include <string>
#include <utility>

#include "nuv/dtype.hpp"
#include "nuv/error.hpp"
#include "nuv/ops/registry.hpp"
#include "records/operation.hpp"
#include "records/registry.hpp"

namespace nuv::py::records {

namespace {

using Field = std::pair<std::string_view, std::string>;

// Writes the load-time registries as one JSON text. The helpers quoted, object and list each
// return finished JSON, which larger writers nest without further escaping, and registry applies
// such a writer to each record of one kind. dump puts the sections together, and
// nuv_stub_registry_dump runs it once, after complete_operations, and keeps the result in a static
// string. Type, docstring and table functions held by the records are called during the dump, not
// at load time.
std::string quoted(std::string_view value) {
  std::string out = "\"";
  for (const char c : value) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char code[8];
      std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned>(c));
      out += code;
    } else {
      out += c;
    }
  }
  return out + '"';
}

// A null pointer becomes the bare JSON null, which a reader can tell apart from the empty string
// "".
std::string quoted_or_null(const char* value) {
  return value == nullptr ? "null" : quoted(value);
}

// Keys are quoted here but values are inserted as they are, so a caller must pass values that are
// already JSON: quoted("a") for a string, "3" for a number.
std::string object(std::initializer_list<Field> fields) {
  std::string out = "{";
  for (const auto& [key, value] : fields) {
    // Longer than the opening brace means a field is already written, so a comma is due; an empty
    // list of fields gives "{}".
    if (out.size() > 1) out += ',';
    out += quoted(key) + ':' + value;
  }
  return out + '}';
}

// The items of `range`, each written by `item`.
template <class Range, class Item>
std::string list(const Range& range, Item item) {
  std::string out = "[";
  for (const auto& element : range) {
    if (out.size() > 1) out += ',';
    out += item(element);
  }
  return out + ']';
}

// Every record of a registry, each written by `item`.
template <class Record, class Item>
std::string registry(Item item) {
  // A push puts its record at the head of the list, so the latest comes first: pushing A, B, C
  // yields C, B, A. Across translation units the order follows their initialisation, so a reader
  // should sort rather than rely on it.
  std::vector<const Record*> records;
  Registry<Record>::for_each([&](const Record& record) { records.push_back(&record); });
  return list(records, [&](const Record* record) { return item(*record); });
}

std::string type(TypeFn type) {
  // The record holds a function, so the strings of the expression are built here on each use
  // instead of at load time.
  const TypeExpr expr = type();
  return object({{"expr", quoted(expr.text)}, {"imports", list(expr.imports, quoted)}});
}

std::string source(const std::source_location& source) {
  return object({{"file", quoted(source.file_name())},
                 {"line", std::to_string(source.line())},
                 {"column", std::to_string(source.column())}});
}

std::string params(std::span<const Param> params) {
  return list(params, [](const Param& param) {
    // A required parameter gets a null default, while a default of None is an object whose text is
    // "None". The spelling for the text signature is left out of the dump.
    const Default* value = param.default_value;
    return object(
        {{"name", quoted(param.name)},
         {"kind",
          quoted(param.kind == ParamKind::KeywordOnly ? "keyword_only" : "positional_or_keyword")},
         {"type", type(param.type)},
         {"default", value == nullptr ? "null"
                                      : object({{"text", quoted(value->text)},
                                                {"module", quoted_or_null(value->module)}})}});
  });
}

// Finds the class by comparing identity functions, without calling them, so a class and its
// methods must be registered with the same function. With no match the result is null, which the
// dump writes as a null class.
const char* class_name(ClassIdentity identity) {
  const char* name = nullptr;
  Registry<ClassRecord>::for_each([&](const ClassRecord& record) {
    if (record.identity == identity) name = record.name;
  });
  return name;
}

// Takes a table that exists; the caller writes null for a function without one. Both types() and
// exact() look the table up, so an error about a missing table can surface here.
std::string table(const TableRef& table) {
  return object(
      {{"name", quoted(table.name)},
       {"operands", std::to_string(table.operands)},
       {"types", list(table.types(),
                      [](DtypeScalarKind kind) { return quoted(scalar_kind_info(kind).text); })},
       {"exact", table.exact() ? "true" : "false"}});
}

// The names of the core's dispatch tables, which the functions' "table" name.
std::string operation_tables() {
  std::vector<const char*> names;
  for (const ops::TableRegistration* r = ops::first_table_registration(); r != nullptr;
       r = r->next())
    names.push_back(r->name());
  return list(names, quoted);
}

std::string dump() {
  return object({
      {"functions", registry<FunctionRecord>([](const FunctionRecord& r) {
         // The docstring comes straight from the method definition; a null one ends up as an empty
         // string.
         return object({{"name", quoted(r.def->ml_name)},
                        {"module", quoted_or_null(r.module)},
                        {"params", params(r.params)},
                        {"returns", type(r.returns)},
                        {"doc", quoted(strip_signature(r.def->ml_doc))},
                        {"source", source(*r.source)},
                        {"table", r.table == nullptr ? "null" : table(*r.table)}});
       })},
      {"classes", registry<ClassRecord>([](const ClassRecord& r) {
         return object({{"module", quoted(r.module)},
                        {"name", quoted(r.name)},
                        {"doc", quoted(read_doc(r.doc))},
                        {"flags", std::to_string(r.flags)}});
       })},
      {"methods", registry<MethodsRecord>([](const MethodsRecord& r) {
         // methods() is called here and not at load time, because the Array's list is put together
         // from operations that other translation units register.
         return object(
             {{"class", quoted_or_null(class_name(r.identity))},
              {"getters", list(r.getters(),
                               [](const GetterRecord& getter) {
                                 return object({{"name", quoted(getter.name)},
                                                {"type", type(getter.type)},
                                                {"doc", quoted(read_doc(getter.doc))}});
                               })},
              {"methods",
               list(r.methods(),
                    [](const MethodRecord& method) {
                      return object(
                          {{"name", quoted(method.name)},
                           {"params", params(method.params)},
                           {"returns", type(method.returns)},
                           {"doc", quoted(read_doc(method.doc))},
                           {"kind", quoted(method.kind == MethodKind::Constructor ? "constructor"
                                                                                  : "instance")}});
                    })},
              {"source", source(*r.source)}});
       })},
      {"variables", registry<VariableRecord>([](const VariableRecord& r) {
         // The record carries a type but no value, so "value" is a constant null.
         return object({{"name", quoted(r.name)},
                        {"module", quoted(r.module)},
                        {"type", type(r.type)},
                        {"value", "null"}});
       })},
      {"typed_dicts", registry<TypedDictRecord>([](const TypedDictRecord& r) {
         return object(
             {{"module", quoted(r.module)},
              {"name", quoted(r.name)},
              {"fields", list(r.fields, [](const FieldRecord& field) {
                 return object({{"name", quoted(field.name)}, {"type", type(field.type)}});
               })}});
       })},
      {"module_docs", registry<ModuleDocRecord>([](const ModuleDocRecord& r) {
         return object({{"module", quoted(r.module)}, {"doc", quoted(r.doc())}});
       })},
      {"operation_tables", operation_tables()},
  });
}

}  // namespace

}  // namespace nuv::py::records

// The registries as one JSON document; the text lives as long as the library.
// The records are read after the operations have looked up their tables; a
// table missing from the core gives {"error": message} instead.
extern "C" __attribute__((visibility("default"))) const char* nuv_stub_registry_dump() {
  // The static is initialised on the first call, and concurrent first callers wait for it. Later
  // calls return the same pointer without reading the registries again, so records pushed after
  // the first call do not appear.
  static const std::string text = [] {
    try {
      nuv::py::complete_operations();
      return nuv::py::records::dump();
    } catch (const nuv::Error& error) {
      // The error object is stored in the static as well, so later calls return the same message
      // and do not try again.
      return nuv::py::records::object({{"error", nuv::py::records::quoted(error.what())}});
    }
  }();
  return text.c_str();
}
