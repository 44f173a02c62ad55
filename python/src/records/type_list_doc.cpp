// Writing the type lists of the docstrings.
#include "records/type_list_doc.hpp"

#include <algorithm>

#include "nuv/error.hpp"
#include "nuv/ops/common/type_groups.hpp"

namespace nuv::py {

namespace {

// Expands each "{types...}" mark of a docstring into the names of the given scalar kinds.
// with_type_lists copies the text before a mark, ListStyle::parse reads the option between
// "{types" and "}", type_names picks the names and append_list writes them to the same output
// string, whose current column decides where a wrapped list breaks. The handled part is then cut
// from the input view, so inserted names are not searched for marks. An unknown option or an
// unclosed mark goes to contract_violation.
constexpr std::size_t kLineWidth = 80;
constexpr std::string_view kOpen = "{types";
constexpr std::string_view kWrapped = ", wrapped";
constexpr std::string_view kSeparator = "; ";

// What follows "{types" up to "}": ", wrapped", or an optional ":PHRASE" and
// then "; NAME (NOTE)" entries that name a type with a note.
struct ListStyle {
  bool wrapped = false;
  std::string_view integers_phrase;
  std::vector<std::string_view> noted;

  // For ":any integer; bool (as 0 or 1)" the phrase becomes "any integer" and the one noted entry
  // "bool (as 0 or 1)". The style holds views into the docstring, so that text must outlive it.
  static ListStyle parse(std::string_view option) {
    ListStyle style;
    if (option == kWrapped) {
      style.wrapped = true;
      return style;
    }
    const auto end = option.find(kSeparator);
    std::string_view head = option.substr(0, end);
    if (!head.empty() && !head.starts_with(':'))
      contract_violation("a docstring's type list has an unknown option");
    if (!head.empty()) style.integers_phrase = head.substr(1);
    for (auto rest = end; rest != std::string_view::npos;) {
      const auto next = option.find(kSeparator, rest + kSeparator.size());
      // For the last entry `next` is npos, so the count comes out huge and substr clamps it to the
      // end of the option.
      style.noted.push_back(
          option.substr(rest + kSeparator.size(), next - rest - kSeparator.size()));
      rest = next;
    }
    return style;
  }

  // The type's name, with its note if the style gives one.
  std::string_view name_of(DtypeScalarKind kind) const {
    const std::string_view name = scalar_kind_info(kind).text;
    // Requiring " (" right after the name keeps a short name from matching an entry for a longer
    // one that starts the same.
    for (const std::string_view entry : noted)
      if (entry.starts_with(name) && entry.substr(name.size()).starts_with(" (")) return entry;
    return name;
  }
};

std::vector<std::string_view> type_names(std::span<const DtypeScalarKind> kinds,
                                         const ListStyle& style) {
  const auto has = [&](DtypeScalarKind kind) { return std::ranges::count(kinds, kind) > 0; };
  constexpr auto kAll = ops::common::kinds_of(ops::common::Scalars{});
  constexpr auto kIntegers = ops::common::kinds_of(ops::common::Integers{});
  const bool grouped = !style.integers_phrase.empty();
  if (grouped && std::ranges::all_of(kAll, has)) return {"every scalar type"};
  const bool integers_as_phrase = grouped && std::ranges::all_of(kIntegers, has);
  std::vector<std::string_view> names;
  // Walking kAll rather than `kinds` fixes the order and drops duplicates, which a table with
  // several entries per type produces.
  for (const DtypeScalarKind kind : kAll) {
    if (!has(kind)) continue;
    if (integers_as_phrase && std::ranges::count(kIntegers, kind) > 0) {
      // The phrase stands once, where the first integer type would be; the other integers are
      // skipped. If even one integer type is absent, the rest are listed by name.
      if (kind == kIntegers.front()) names.push_back(style.integers_phrase);
      continue;
    }
    names.push_back(style.name_of(kind));
  }
  return names;
}

std::size_t column(const std::string& text) {
  const auto newline = text.rfind('\n');
  return newline == std::string::npos ? text.size() : text.size() - newline - 1;
}

// Appends the names to `out`, two of them joined by "and"; wrapped, the line
// breaks where a name and the mark after it would pass the line width.
void append_list(std::string& out, const std::vector<std::string_view>& names, bool wrapped) {
  if (names.size() == 2) {
    out.append(names[0]).append(" and ").append(names[1]);
    return;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Counts ", ", the name and one mark after it: at column 70 a name of 7 ends at 80 and stays,
    // one of 8 gives 81 and breaks.
    const bool past = column(out) + 2 + names[i].size() + 1 > kLineWidth;
    if (i > 0) out += wrapped && past ? ",\n" : ", ";
    out.append(names[i]);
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
    const ListStyle style =
        ListStyle::parse(doc.substr(open + kOpen.size(), close - open - kOpen.size()));
    append_list(out, type_names(kinds, style), style.wrapped);
    // `open` and `close` index the old view, so both are searched afresh after this cut.
    doc.remove_prefix(close + 1);
  }
  out.append(doc);
  return out;
}

}  // namespace nuv::py
