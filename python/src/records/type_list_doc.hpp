// The type lists of the operations' docstrings, written from their dispatch
// tables so that a docstring cannot list a type the table lacks.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nuv/dtype.hpp"
#include "nuv/ops/common/dispatch.hpp"

namespace nuv::py {

// The element types of the first operand over the table's entries.
template <std::size_t N, class Extra>
std::vector<DtypeScalarKind> entry_types(const ops::common::OpDescriptor<N, Extra>& table) {
  std::vector<DtypeScalarKind> kinds;
  for (const auto& entry : table.entries)
    kinds.push_back(entry.operands[0].scalar_kind);
  return kinds;
}

// `doc` with every "{types}" replaced by the names of `kinds` in promotion
// order ("u8, i8, f16"; two names are joined by "and"). "{types:PHRASE}" says
// the eight integer types as PHRASE and all fourteen as "every scalar type";
// a "; NAME (NOTE)" entry after it gives that type with its note. "{types,
// wrapped}" breaks the line before a name that would end past column 80; the
// others stay on their line, as the paragraphs they stand in were wrapped
// without them.
std::string with_type_lists(std::string_view doc, std::span<const DtypeScalarKind> kinds);

}  // namespace nuv::py
