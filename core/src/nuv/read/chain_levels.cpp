// The levels of a chain, followed down without recursion.
#include "nuv/read/chain_levels.hpp"

#include <optional>
#include <vector>

#include "nuv/storage/index_map.hpp"

namespace nuv::read {

using storage::ArrayStorageAny;

const ArrayStorageAny* level_below(const ArrayStorageAny& node) {
  if (const ArrayStorageAny* below = node.chain_operand()) return below;
  if (const ArrayStorageAny* through = node.passes_reads_to()) return through;
  if (storage::index_mapped(node) == nullptr) return nullptr;
  const std::vector<const ArrayStorageAny*> sources = node.operands();
  return sources.size() == 1 ? sources[0] : nullptr;
}

bool transposes_rows(const ArrayStorageAny& node) {
  const std::optional<storage::IndexMap> map = storage::moved_indices(node);
  const std::size_t n = node.ndim();
  if (!map || n < 2 || map->source->ndim() != n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (map->source_axis[i] == storage::IndexMap::kNewAxis || map->offset(i) != 0) return false;
  return map->source_axis[n - 1] != n - 1;
}

namespace {
bool transposes_chain_level(const ArrayStorageAny& node) {
  return transposes_rows(node) && storage::moved_indices(node)->source->chain_operand() != nullptr;
}
}  // namespace

bool transposes_chain_of_transposes(const ArrayStorageAny& node) {
  if (!transposes_chain_level(node)) return false;
  // Down to the next transpose only: a chain with one at every level stops at
  // once, and one without any is walked once per plan that meets its top.
  for (const ArrayStorageAny* at = storage::moved_indices(node)->source; at != nullptr;) {
    at = level_below(*at);
    if (at != nullptr && transposes_chain_level(*at)) return true;
  }
  return false;
}

}  // namespace nuv::read
