// The levels of a chain, followed down without recursion.
#include "nuv/read/chain_levels.hpp"

#include <algorithm>
#include <deque>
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

namespace {
// Element-wise steps on the deepest path below `node`, up to `most`, views
// passed through uncounted (the composer stacks flips on the other operands
// too), within `visits` nodes in all: enough to tell the operand a chain
// runs through from its other operands.
std::size_t steps_below(const ArrayStorageAny& node, std::size_t most, std::size_t& visits) {
  std::size_t deepest = 0;
  for (const ArrayStorageAny* op : node.operands()) {
    if (op == nullptr) continue;
    if (most == 0 || visits == 0) break;
    --visits;
    const std::size_t step = op->chain_operand() != nullptr ? 1 : 0;
    deepest = std::max(deepest, step + steps_below(*op, most - step, visits));
  }
  return deepest;
}
constexpr std::size_t kProbedSteps = 4;
constexpr std::size_t kProbedNodes = 64;
}  // namespace

const ArrayStorageAny* carried_below(const ArrayStorageAny& node) {
  const ArrayStorageAny* first = node.chain_operand();
  if (first == nullptr) return level_below(node);
  const ArrayStorageAny* deepest = nullptr;
  std::size_t most = 0;
  bool tied = false;
  for (const ArrayStorageAny* op : node.operands()) {
    if (op == nullptr) continue;
    std::size_t visits = kProbedNodes;
    const std::size_t depth =
        (op->chain_operand() != nullptr ? 1 : 0) + steps_below(*op, kProbedSteps, visits);
    if (depth > most) {
      deepest = op, most = depth, tied = false;
    } else if (depth == most && deepest != nullptr) {
      tied = true;
    }
  }
  return deepest == nullptr || tied ? first : deepest;
}

namespace {
// Nodes followed below a node to find a join.
constexpr std::size_t kJoinNodes = 64;
}  // namespace

const storage::ArrayStorage* joins_through_view(const ArrayStorageAny& node) {
  // Nearest first, so that the join found is this level's own, not one
  // further down that the levels below find too; each node followed once
  // for each way it is reached (through a view or not).
  struct Step {
    const ArrayStorageAny* at;
    bool viewed;
  };
  std::deque<Step> pending;
  for (const ArrayStorageAny* op : node.operands())
    if (op != nullptr) pending.push_back({op, false});
  std::vector<Step> reached;
  for (std::size_t seen = 0; seen < kJoinNodes && !pending.empty();) {
    const auto [at, viewed] = pending.front();
    pending.pop_front();
    const bool view = storage::index_mapped(*at) != nullptr;
    if (!view && !at->elementwise() && at->chain_operand() == nullptr) continue;
    bool again = false;
    for (const Step& before : reached) {
      if (before.at->node() != at->node()) continue;
      if (at->chain_operand() != nullptr && (before.viewed || viewed)) return at->node().get();
      again = again || before.viewed == viewed;
    }
    if (again) continue;
    reached.push_back({at, viewed});
    ++seen;
    for (const ArrayStorageAny* op : at->operands())
      if (op != nullptr) pending.push_back({op, viewed || view});
  }
  return nullptr;
}

bool joins_twice_near(const ArrayStorageAny& top) {
  const storage::ArrayStorage* first = nullptr;
  std::size_t seen = 0;
  for (const ArrayStorageAny* at = &top; at != nullptr && seen < kJoinNodes / 4; ++seen) {
    const storage::ArrayStorage* join = joins_through_view(*at);
    if (join != nullptr && first != nullptr && join != first) return true;
    if (first == nullptr) first = join;
    at = level_below(*at);
  }
  return false;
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
    at = carried_below(*at);
    if (at != nullptr && transposes_chain_level(*at)) return true;
  }
  return false;
}

}  // namespace nuv::read
