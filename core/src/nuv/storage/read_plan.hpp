// What a read decided, as a value: each node the planner decided something
// for, numbered in the order the read first met it, with the strategy taken
// there and the facts that chose it (predicted decodes per source block,
// bytes held, budget left, parts asked), and beside them what the read did:
// the blocks it decoded per source and the peak its ledger held. A read
// records into one only where a caller asks (NUV_EXPLAIN, tests, the planned
// read fuzzer); otherwise each decision costs a null check.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "nuv/shape/dimension.hpp"
#include "nuv/util/scope_exit.hpp"

namespace nuv::storage {

class ArrayStorage;
class BudgetLedger;
class ReadContext;

enum class Strategy : std::uint8_t {
  // How a part of a node is read into memory.
  OneCall,                // one read straight into the output
  OneCallKeepingDecoded,  // the same, the cache keeping what the read comes back to
  CopiedLevels,           // a deep chain copied level by level from the bottom
  ViewsCancel,            // the views cancel out: the tree they leave is read
  OnePass,                // a reduction's output folded in one pass over its input
  SourceOrderCopy,        // a view read in its sources' block order
  RemapScatter,           // a reshape's source runs scattered into place
  ChunkWalk,              // chunks along the node's own blocks
  // What a walk's plan does with a node below it, the first time it meets it.
  DecodedInMemory,       // a transposed operand decoded whole into memory
  ReadOnceInMemory,      // a remapped node read once in its sources' order
  FoldedWhole,           // a reduction the views move, folded whole once
  KeptDecoded,           // the cache widened for the predicted decodes
  ReadComposed,          // read as the tree its views leave
  CacheWidenedForRuns,   // a source read run by run: the cache holds a cell's runs
  CacheWidenedForGroup,  // chunks grouped over one row of source cells
  StagedToFile,          // re-laid out once into a temporary file
  ReadAsItIs,            // nothing planned
  ReshapeInSourceOrder,  // a reshape's parts read through its source's blocks
  // Reductions.
  FoldInSourceOrder,   // folded block by block of the sources below the views
  FoldInChunks,        // folded chunk by chunk of its input
  OutputKept,          // served from the output the job keeps
  OutputKeptInMemory,  // folded whole once, kept in memory
  OutputKeptInFile,    // folded whole once, kept compressed in a temporary
  OutputInBands,       // folded in bands of leading rows
  // Chains of element-wise levels.
  ChainLoop,             // read as a loop over its levels
  ChainTopKept,          // the top of a long chain read whole once and kept
  ChainLevelTransposed,  // a transpose between chain levels, read by the chain's loop
};
inline constexpr int kStrategies = static_cast<int>(Strategy::ChainLevelTransposed) + 1;

std::string_view strategy_name(Strategy s);

// Why a strategy was taken; what is unknown or does not apply stays empty.
struct PlanFacts {
  std::optional<double> decodes_per_block = {};  // predicted
  std::optional<std::uint64_t> held = {};        // bytes the strategy holds
  std::optional<std::uint64_t> left = {};        // budget left when it was chosen
  std::optional<std::uint64_t> parts = {};       // parts asked of the node
};

class ReadPlan {
 public:
  struct Node {
    std::string kind;
    DimDyn shape;
    std::string dtype;
  };
  // One decision: at `node`, inside `depth` reads of other nodes, taken
  // `times` (a decision repeated chunk after chunk is one step), with the
  // facts of the first time and those only later times gave.
  struct Step {
    std::uint32_t node;
    std::uint32_t depth;
    Strategy strategy;
    PlanFacts facts;
    std::uint64_t times = 1;
  };
  struct Source {
    std::uint64_t blocks = 0;
    std::uint64_t block_bytes = 0;
    bool raw = false;  // a temporary of the read's own
    std::uint64_t decoded = 0;
  };

  void note(const ArrayStorage& node, Strategy strategy, const PlanFacts& facts = {});
  // Reads of other nodes within a node's read nest one level deeper, until
  // the guard ends.
  [[nodiscard]] static auto nest(ReadPlan* plan) {
    if (plan != nullptr) ++plan->depth_;
    return ScopeExit([plan] {
      if (plan != nullptr) --plan->depth_;
    });
  }
  void decoded(std::uint64_t source, std::uint64_t blocks, std::uint64_t block_bytes, bool raw);
  // The ledger's peak and budget once the read ended.
  void finish(const BudgetLedger& ledger);

  const std::vector<Node>& nodes() const { return nodes_; }
  const std::vector<Step>& steps() const { return steps_; }
  // In the order of their first decode.
  const std::vector<Source>& sources() const { return sources_; }
  std::uint64_t peak_held() const { return peak_held_; }
  std::uint64_t budget() const { return budget_; }
  // The strategies in the order first taken.
  std::vector<Strategy> strategies() const;
  bool took(Strategy s) const;

  // The plan as text: one line per node's decision, nested reads indented,
  // then decodes per source and the peak held against the budget. `call`,
  // when given, names what asked for the read in the heading.
  std::string explain(std::string_view call = {}) const;

 private:
  std::uint32_t number(const ArrayStorage& node);

  std::unordered_map<const ArrayStorage*, std::uint32_t> numbers_;
  std::vector<Node> nodes_;
  std::vector<Step> steps_;
  std::map<std::tuple<std::uint32_t, std::uint32_t, Strategy>, std::size_t> step_of_;
  std::unordered_map<std::uint64_t, std::size_t> source_of_;
  std::vector<Source> sources_;
  std::uint32_t depth_ = 0;
  std::uint64_t peak_held_ = 0;
  std::uint64_t budget_ = 0;
  // The peak each ledger account reached, by name.
  std::vector<std::pair<std::string_view, std::uint64_t>> peaks_;
};

}  // namespace nuv::storage
