// A JSON view of the stub registries, for tests: the one reader inside the
// module, reached only through its C symbol, never from Python code.
#include <cstdio>
#include <string>

#include "records/registry.hpp"

namespace nuv::py::records {

namespace {

class Json {
 public:
  void text(std::string_view value) {
    comma();
    escaped(value);
  }
  void text_or_null(const char* value) {
    if (value == nullptr) {
      raw("null");
    } else {
      text(value);
    }
  }
  void number(std::uint64_t value) { raw(std::to_string(value)); }
  void raw(std::string_view token) {
    comma();
    out_ += token;
  }
  void key(std::string_view name) {
    comma();
    escaped(name);
    out_ += ':';
    fresh_ = true;
  }
  void open(char bracket) {
    comma();
    out_ += bracket;
    fresh_ = true;
  }
  void close(char bracket) {
    out_ += bracket;
    fresh_ = false;
  }
  std::string take() { return std::move(out_); }

 private:
  // A comma before every value except the first of a container or one after a key.
  void comma() {
    if (!fresh_) out_ += ',';
    fresh_ = false;
  }

  void escaped(std::string_view value) {
    out_ += '"';
    for (const char c : value) {
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\t':
          out_ += "\\t";
          break;
        default:
          if (static_cast<unsigned char>(c) < 0x20) {
            char code[8];
            std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned>(c));
            out_ += code;
          } else {
            out_ += c;
          }
      }
    }
    out_ += '"';
  }

  std::string out_;
  bool fresh_ = true;
};

void write_type(Json& json, TypeFn type) {
  const TypeExpr expr = type();
  json.open('{');
  json.key("expr");
  json.text(expr.text);
  json.key("imports");
  json.open('[');
  for (const auto& module : expr.imports) {
    json.text(module);
  }
  json.close(']');
  json.close('}');
}

void write_name_and_type(Json& json, const char* name, TypeFn type) {
  json.key("name");
  json.text(name);
  json.key("type");
  write_type(json, type);
}

void write_source(Json& json, const std::source_location& source) {
  json.key("source");
  json.open('{');
  json.key("file");
  json.text(source.file_name());
  json.key("line");
  json.number(source.line());
  json.key("column");
  json.number(source.column());
  json.close('}');
}

void write_params(Json& json, std::span<const Param> params) {
  json.key("params");
  json.open('[');
  for (const Param& param : params) {
    json.open('{');
    json.key("name");
    json.text(param.name);
    json.key("kind");
    json.text(param.kind == ParamKind::KeywordOnly ? "keyword_only" : "positional_or_keyword");
    json.key("type");
    write_type(json, param.type);
    json.key("default");
    if (param.default_value == nullptr) {
      json.raw("null");
    } else {
      json.open('{');
      json.key("text");
      json.text(param.default_value->text());
      json.key("module");
      json.text_or_null(param.default_value->module ? param.default_value->module() : nullptr);
      json.close('}');
    }
    json.close('}');
  }
  json.close(']');
}

const char* class_name(ClassIdentity identity) {
  const char* name = nullptr;
  Registry<ClassRecord>::for_each([&](const ClassRecord& record) {
    if (record.identity == identity) name = record.name;
  });
  return name;
}

std::string dump() {
  Json json;
  json.open('{');

  json.key("functions");
  json.open('[');
  Registry<FunctionRecord>::for_each([&](const FunctionRecord& record) {
    json.open('{');
    json.key("name");
    json.text(record.def->ml_name);
    json.key("module");
    json.text_or_null(record.module);
    write_params(json, record.params);
    json.key("returns");
    write_type(json, record.returns);
    json.key("doc");
    json.text(strip_signature(record.def->ml_doc));
    write_source(json, *record.source);
    json.close('}');
  });
  json.close(']');

  json.key("classes");
  json.open('[');
  Registry<ClassRecord>::for_each([&](const ClassRecord& record) {
    json.open('{');
    json.key("module");
    json.text(record.module);
    json.key("name");
    json.text(record.name);
    json.key("doc");
    json.text(read_doc(record.doc));
    json.key("flags");
    json.number(record.flags);
    json.close('}');
  });
  json.close(']');

  json.key("methods");
  json.open('[');
  Registry<MethodsRecord>::for_each([&](const MethodsRecord& record) {
    json.open('{');
    json.key("class");
    json.text_or_null(class_name(record.identity));
    json.key("getters");
    json.open('[');
    for (const GetterRecord& getter : record.getters()) {
      json.open('{');
      write_name_and_type(json, getter.name, getter.type);
      json.key("doc");
      json.text(read_doc(getter.doc));
      json.close('}');
    }
    json.close(']');
    json.key("methods");
    json.open('[');
    for (const MethodRecord& method : record.methods()) {
      json.open('{');
      json.key("name");
      json.text(method.name);
      write_params(json, method.params);
      json.key("returns");
      write_type(json, method.returns);
      json.key("doc");
      json.text(read_doc(method.doc));
      json.key("kind");
      json.text(method.kind == MethodKind::Constructor ? "constructor" : "instance");
      json.close('}');
    }
    json.close(']');
    write_source(json, *record.source);
    json.close('}');
  });
  json.close(']');

  json.key("variables");
  json.open('[');
  Registry<VariableRecord>::for_each([&](const VariableRecord& record) {
    json.open('{');
    json.key("name");
    json.text(record.name);
    json.key("module");
    json.text(record.module);
    json.key("type");
    write_type(json, record.type);
    json.key("value");
    json.raw("null");
    json.close('}');
  });
  json.close(']');

  json.key("typed_dicts");
  json.open('[');
  Registry<TypedDictRecord>::for_each([&](const TypedDictRecord& record) {
    json.open('{');
    json.key("module");
    json.text(record.module);
    json.key("name");
    json.text(record.name);
    json.key("fields");
    json.open('[');
    for (const FieldRecord& field : record.fields) {
      json.open('{');
      write_name_and_type(json, field.name, field.type);
      json.close('}');
    }
    json.close(']');
    json.close('}');
  });
  json.close(']');

  json.key("module_docs");
  json.open('[');
  Registry<ModuleDocRecord>::for_each([&](const ModuleDocRecord& record) {
    json.open('{');
    json.key("module");
    json.text(record.module);
    json.key("doc");
    json.text(record.doc());
    json.close('}');
  });
  json.close(']');

  json.close('}');
  return json.take();
}

}  // namespace

}  // namespace nuv::py::records

// The registries as one JSON document; the text lives as long as the library.
extern "C" __attribute__((visibility("default"))) const char* nuv_stub_registry_dump() {
  static const std::string text = nuv::py::records::dump();
  return text.c_str();
}
