// Docstring reading and the type expressions of the stub records.
#include "records/registry.hpp"

#include <algorithm>

#include "records/types.hpp"

namespace nuv::py::records {

// Reads docstrings for the stub records and builds the type expressions they carry. read_doc
// passes either a docstring or a forwarded function's docstring through strip_signature, and cuts
// the latter to its first paragraph. The type builders join texts and carry along the imports of
// their parts, each module listed once.
std::string_view strip_signature(const char* doc) {
  if (doc == nullptr) return {};
  const std::string_view text(doc);
  // The header is one line, "name(...)", followed by "--" and a blank line.
  const auto end = text.find(")\n--\n\n");
  // A newline before the match means the marker sits further down in the body, so nothing is cut.
  if (end == std::string_view::npos || text.substr(0, end).find('\n') != std::string_view::npos) {
    return text;
  }
  // The marker is six characters long: in "sqrt(x)\n--\n\nRoot" it starts at 6, so the text from
  // 12, "Root", remains.
  return text.substr(end + 6);
}

std::string read_doc(const DocRef& doc) {
  if (doc.text != nullptr) return std::string(strip_signature(*doc.text));
  if (doc.summary_of == nullptr) return {};
  const std::string_view body = strip_signature(doc.summary_of->ml_doc);
  // Without a blank line find gives npos and the whole body is the summary.
  const std::string_view summary = body.substr(0, body.find("\n\n"));
  return std::string(summary) + " See `nuv." + doc.summary_of->ml_name + "`.";
}

namespace {

void add_imports(std::vector<std::string>& into, const std::vector<std::string>& more) {
  for (const auto& module : more) {
    // Keeps the order in which modules were first seen.
    if (std::find(into.begin(), into.end(), module) == into.end()) into.push_back(module);
  }
}

TypeExpr wrap(const char* outer, TypeExpr inner) {
  // "typing" goes in first, so an inner type that needs it too adds no second entry.
  TypeExpr result{std::string(outer) + "[" + inner.text + "]", {"typing"}};
  add_imports(result.imports, inner.imports);
  return result;
}

}  // namespace

TypeExpr literal_of(std::span<const std::string_view> texts) {
  std::string list;
  for (const std::string_view text : texts) {
    if (!list.empty()) list += ", ";
    list += "'";
    list += text;
    list += "'";
  }
  return {"typing.Literal[" + list + "]", {"typing"}};
}

TypeExpr optional_of(TypeExpr inner) {
  return wrap("typing.Optional", std::move(inner));
}
TypeExpr sequence_of(TypeExpr inner) {
  return wrap("typing.Sequence", std::move(inner));
}
TypeExpr union_of(TypeExpr left, TypeExpr right) {
  left.text += " | " + right.text;
  add_imports(left.imports, right.imports);
  return left;
}

}  // namespace nuv::py::records
