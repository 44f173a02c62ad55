// Writing the type lists of the docstrings.
#include "ops/common/type_list_doc.hpp"

#include <algorithm>

#include "nuv/error.hpp"
#include "nuv/ops/common/type_groups.hpp"

namespace nuv::py {

namespace {

// Expands `{types...}` marks in a docstring into the names of the element types an operation
// takes. with_type_lists walks the text mark by mark, type_names picks the names, and append_list
// writes them with separators or line breaks. Break positions are measured on the text already
// written, so the output has to be built from left to right.
constexpr std::size_t kLineWidth = 80;
constexpr std::string_view kOpen = "{types";
constexpr std::string_view kWrapped = ", wrapped";

// Names come out in the order of kAll, whatever the order of `kinds`, and a duplicate kind is
// named once. An empty phrase turns grouping off and lists each kind by itself.
std::vector<std::string> type_names(std::span<const DtypeScalarKind> kinds,
                                    std::string_view integers_phrase) {
  const auto has = [&](DtypeScalarKind kind) { return std::ranges::count(kinds, kind) > 0; };
  constexpr auto kAll = ops::common::kinds_of(ops::common::Scalars{});
  constexpr auto kIntegers = ops::common::kinds_of(ops::common::Integers{});
  const bool grouped = !integers_phrase.empty();
  if (grouped && std::ranges::all_of(kAll, has)) return {"every scalar type"};
  const bool integers_as_phrase = grouped && std::ranges::all_of(kIntegers, has);
  std::vector<std::string> names;
  for (const DtypeScalarKind kind : kAll) {
    if (!has(kind)) continue;
    if (integers_as_phrase && std::ranges::count(kIntegers, kind) > 0) {
      // The phrase is written once, at the first integer kind, and stands for the others, which
      // are skipped. With one integer kind missing from `kinds`, the rest are named singly.
      if (kind == kIntegers.front()) names.emplace_back(integers_phrase);
      continue;
    }
    names.emplace_back(scalar_kind_info(kind).text);
  }
  return names;
}

std::size_t column(const std::string& text) {
  const auto newline = text.rfind('\n');
  return newline == std::string::npos ? text.size() : text.size() - newline - 1;
}

// Appends the names to `out`; wrapped, the line breaks where a name and the
// mark after it would pass the line width.
void append_list(std::string& out, const std::vector<std::string>& names, bool grouped,
                 bool wrapped) {
  if (grouped && names.size() == 2) {
    out += names[0] + " and " + names[1];
    return;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Counts the separator (2) and the mark after the name (1): at column 65 a 12-character name
    // makes exactly 80 and stays, at column 66 it moves down.
    const bool past = column(out) + 2 + names[i].size() + 1 > kLineWidth;
    if (i > 0) out += wrapped && past ? ",\n" : ", ";
    out += names[i];
  }
}

}  // namespace

std::string with_type_lists(std::string_view doc, std::span<const DtypeScalarKind> kinds) {
  std::string out;
  for (auto open = doc.find(kOpen); open != std::string_view::npos; open = doc.find(kOpen)) {
    const auto close = doc.find('}', open);
    if (close == std::string_view::npos)
      contract_violation("a docstring's type list is not closed");
    out.append(doc.substr(0, open));
    const std::string_view option = doc.substr(open + kOpen.size(), close - open - kOpen.size());
    const bool wrapped = option == kWrapped;
    const std::string_view phrase = option.starts_with(':') ? option.substr(1) : "";
    // `{types:}` is rejected here too, because a colon needs a phrase after it.
    if (!option.empty() && !wrapped && phrase.empty())
      contract_violation("a docstring's type list has an unknown option");
    append_list(out, type_names(kinds, phrase), !phrase.empty(), wrapped);
    // Positions are relative to what remains of `doc`, so the next search starts just past the
    // closing brace and never rescans an inserted list.
    doc.remove_prefix(close + 1);
  }
  out.append(doc);
  return out;
}

}  // namespace nuv::py
