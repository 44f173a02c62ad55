// The levels of a chain, followed down without recursion.
#include "nuv/read/chain_levels.hpp"

#include <algorithm>
#include <deque>
#include <iterator>
#include <optional>
#include <vector>

#include "nuv/storage/index_map.hpp"
#include "nuv/storage/read_context.hpp"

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
// Nodes followed below a node to find a level it reads twice.
constexpr std::size_t kTwiceNodes = 64;

// Chain levels within kTwiceNodes nodes below `from` (through element-wise
// nodes and views), nearest first; none below the nodes `stop` holds where
// reached through no view.
std::vector<const storage::ArrayStorage*> levels_near(
    std::vector<const ArrayStorageAny*> from, std::span<const storage::ArrayStorage* const> stop) {
  struct Step {
    const ArrayStorageAny* at;
    bool viewed;
  };
  std::deque<Step> pending;
  for (const ArrayStorageAny* op : from)
    pending.push_back({op, false});
  std::vector<const storage::ArrayStorage*> levels;
  std::vector<std::pair<const storage::ArrayStorage*, bool>> followed;
  while (followed.size() < kTwiceNodes && !pending.empty()) {
    const auto [at, viewed] = pending.front();
    pending.pop_front();
    const storage::ArrayStorage* key = at->node().get();
    const bool view = storage::index_mapped(*at) != nullptr;
    if (!view && !at->elementwise() && at->chain_operand() == nullptr) continue;
    if (!viewed && std::ranges::find(stop, key) != stop.end()) continue;
    if (std::ranges::find(followed, std::pair{key, viewed}) != followed.end()) continue;
    followed.emplace_back(key, viewed);
    if (at->chain_operand() != nullptr && std::ranges::find(levels, key) == levels.end())
      levels.push_back(key);
    for (const ArrayStorageAny* op : at->operands())
      pending.push_back({op, viewed || view});
  }
  return levels;
}
}  // namespace

const storage::ArrayStorage* read_twice_below(const ArrayStorageAny& node) {
  const ArrayStorageAny* chained = node.chain_operand();
  if (chained == nullptr) return nullptr;
  // What the chain's loop shares with the other operands: the levels down
  // the chain operand with no view between, as many as it shares.
  std::vector<const storage::ArrayStorage*> shared{chained->node().get()};
  for (const ArrayStorageAny* at = chained->chain_operand();
       at != nullptr && shared.size() < storage::ReadContext::kMostSharedLevels;) {
    if (const ArrayStorageAny* through = at->passes_reads_to()) {
      at = through;
      continue;
    }
    if (at->chain_operand() == nullptr) break;
    shared.push_back(at->node().get());
    at = at->chain_operand();
  }
  std::vector<const ArrayStorageAny*> others = node.operands();
  std::erase(others, chained);
  const std::vector<const storage::ArrayStorage*> beside = levels_near(std::move(others), shared);
  if (beside.empty()) return nullptr;
  for (const storage::ArrayStorage* level : levels_near({chained}, {}))
    if (std::ranges::find(beside, level) != beside.end()) return level;
  return nullptr;
}

bool reads_twice_near(const ArrayStorageAny& top) {
  const storage::ArrayStorage* first = nullptr;
  std::size_t seen = 0;
  for (const ArrayStorageAny* at = &top; at != nullptr && seen < kTwiceNodes / 4; ++seen) {
    const storage::ArrayStorage* twice = read_twice_below(*at);
    if (twice != nullptr && first != nullptr && twice != first) return true;
    if (first == nullptr) first = twice;
    at = carried_below(*at);
  }
  return false;
}

bool folds_beside(const ArrayStorageAny& node, const ArrayStorageAny& chain) {
  std::vector<const ArrayStorageAny*> others = node.operands();
  std::erase(others, &chain);
  bool folds = false;
  storage::walk_down(std::move(others), kProbedNodes, [&](const ArrayStorageAny* at, auto& below) {
    folds = at->node()->footprint(storage::full_region(at->shape()).span()).has_value();
    std::ranges::copy(at->operands(), std::back_inserter(below));
    return !folds;
  });
  return folds;
}

bool transposes_rows(const ArrayStorageAny& node) {
  const std::optional<storage::IndexMap> map = storage::moved_indices(node);
  const std::size_t n = node.ndim();
  if (!map || n < 2 || map->source->ndim() != n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (map->source_axis[i] == storage::IndexMap::kNewAxis || map->offset(i) != 0) return false;
  return map->source_axis[n - 1] != n - 1;
}

bool transposes_chain_of_transposes(const ArrayStorageAny& node) {
  const auto transposes_chain_level = [](const ArrayStorageAny& at) {
    return transposes_rows(at) && storage::moved_indices(at)->source->chain_operand() != nullptr;
  };
  if (!transposes_chain_level(node)) return false;
  // Down to the next transpose only: a chain with one at every level stops at
  // once, and one without any is walked once per plan that meets its top.
  for (const ArrayStorageAny* at = carried_below(*storage::moved_indices(node)->source);
       at != nullptr; at = carried_below(*at)) {
    if (transposes_chain_level(*at)) return true;
  }
  return false;
}

}  // namespace nuv::read
