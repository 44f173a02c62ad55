// Recording a read's decisions and printing them.
#include "nuv/storage/read_plan.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include <fmt/format.h>

#include "nuv/storage/budget_ledger.hpp"
#include "nuv/storage/core.hpp"

namespace nuv::storage {

// Collects what a read decides and decodes, then turns it into text. During the read, note() files
// each decision under the number that number() gives its node, and decoded() counts blocks per
// source; both look up a vector index in a map, so the vectors keep the order of first arrival.
// finish() then takes over the ledger's figures and has to run before explain(), which would
// otherwise print 0 B for both peak and budget. A node's class, shape and dtype are copied at its
// first number, so printing needs no live nodes.
std::string_view strategy_name(Strategy s) {
  // Indexed by the enum's value, so the names must stand in the enum's order. A name too many
  // fails to compile, but one too few compiles and leaves the last strategy with an empty name.
  static constexpr std::array<std::string_view, kStrategies> names{
      "one call",
      "one call, blocks kept decoded",
      "chain copied level by level",
      "views cancel",
      "one pass",
      "copy in source order",
      "reshape runs scattered",
      "chunk walk",
      "decoded whole in memory",
      "read once in memory",
      "folded whole once",
      "blocks kept decoded",
      "read as composed",
      "cache widened for runs",
      "cache widened for a group",
      "staged to a file",
      "read as it is",
      "reshape in source order",
      "fold in source order",
      "fold in chunks",
      "kept output",
      "output kept in memory",
      "output kept in a file",
      "output in bands",
      "chain loop",
      "chain top kept whole",
      "transpose read as a chain level",
  };
  return names[static_cast<std::size_t>(s)];
}

namespace {

// The node's class without namespaces or template arguments: what a developer
// finds by that name in the core.
std::string kind_of(const ArrayStorage& node) {
  const char* mangled = typeid(node).name();
  int status = 0;
  // The demangler returns a malloc'ed buffer, hence free as the deleter. When it fails, the
  // mangled name is used instead.
  const std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  std::string plain;
  // Template arguments go first, since a "::" inside them would mislead the search for the last
  // one: "a::B<c::D>" becomes "a::B", then "B". Counting up before the test and down after it
  // drops both brackets, nested ones too.
  int angle = 0;
  for (char c : name) {
    if (c == '<') ++angle;
    if (angle == 0) plain += c;
    if (c == '>') --angle;
  }
  const std::size_t colons = plain.rfind("::");
  return colons == std::string::npos ? plain : plain.substr(colons + 2);
}

// One decimal from 1024 bytes up: 1536 gives "1.5 KiB", 1023 gives "1023 B".
std::string bytes_text(std::uint64_t bytes) {
  if (bytes >= (std::uint64_t{1} << 20)) return fmt::format("{:.1f} MiB", bytes / 1048576.0);
  if (bytes >= 1024) return fmt::format("{:.1f} KiB", bytes / 1024.0);
  return fmt::format("{} B", bytes);
}

}  // namespace

std::uint32_t ReadPlan::number(const ArrayStorage& node) {
  // The next free number is offered, and emplace ignores it for a node already known. The key is
  // the node's address, so nodes must stay alive while the plan records.
  const auto [at, added] = numbers_.emplace(&node, static_cast<std::uint32_t>(nodes_.size()));
  if (added) nodes_.push_back({kind_of(node), DimDyn(node.shape()), node.dtype().text()});
  return at->second;
}

void ReadPlan::note(const ArrayStorage& node, Strategy strategy, const PlanFacts& facts) {
  const std::uint32_t n = number(node);
  // Depth is part of the key: the same strategy at the same node but one level deeper is a step of
  // its own. Forty equal notes at one depth give one step, printed with " x40".
  const auto [at, added] = step_of_.emplace(std::tuple{n, depth_, strategy}, steps_.size());
  if (added) {
    steps_.push_back({n, depth_, strategy, facts});
  } else {
    // The first time's facts, with what later times add.
    Step& step = steps_[at->second];
    ++step.times;
    // Only empty facts are filled in: held noted as 100 and later as 200 stays 100.
    if (!step.facts.decodes_per_block) step.facts.decodes_per_block = facts.decodes_per_block;
    if (!step.facts.held) step.facts.held = facts.held;
    if (!step.facts.left) step.facts.left = facts.left;
    if (!step.facts.parts) step.facts.parts = facts.parts;
  }
}

void ReadPlan::decoded(std::uint64_t source, std::uint64_t blocks, std::uint64_t block_bytes,
                       bool raw) {
  const auto [at, added] = source_of_.emplace(source, sources_.size());
  // Block count, block size and raw are taken from the source's first call; later calls only add
  // to the count, which starts at 0 because the line below counts this block too.
  if (added) sources_.push_back({blocks, block_bytes, raw, 0});
  ++sources_[at->second].decoded;
}

void ReadPlan::finish(const BudgetLedger& ledger) {
  // Over several calls the overall peak is the largest seen, while the budget and the per-account
  // peaks are those of the last ledger.
  peak_held_ = std::max(peak_held_, ledger.peak());
  budget_ = ledger.budget();
  peaks_.clear();
  for (std::size_t k = 0; k < kHoldings; ++k) {
    const auto h = static_cast<Holding>(k);
    // Accounts that held nothing are left out. The names are kept as views, so their text must
    // outlive the plan.
    if (ledger.peak(h) != 0) peaks_.emplace_back(holding_name(h), ledger.peak(h));
  }
}

std::vector<Strategy> ReadPlan::strategies() const {
  std::vector<Strategy> taken;
  for (const Step& step : steps_)
    if (std::ranges::find(taken, step.strategy) == taken.end()) taken.push_back(step.strategy);
  return taken;
}

bool ReadPlan::took(Strategy s) const {
  return std::ranges::any_of(steps_, [&](const Step& step) { return step.strategy == s; });
}

std::string ReadPlan::explain(std::string_view call) const {
  std::string text = call.empty() ? "nuv read plan\n" : fmt::format("nuv read plan of {}\n", call);
  for (const Step& step : steps_) {
    const Node& node = nodes_[step.node];
    // An empty string padded to a width makes the indent: 2 spaces at depth 0, 6 at depth 2.
    text +=
        fmt::format("{:{}}#{} {} {} {}: {}", "", 2 + 2 * step.depth, step.node, node.kind,
                    shape_tuple_text(node.shape.span()), node.dtype, strategy_name(step.strategy));
    if (step.times > 1) text += fmt::format(" x{}", step.times);
    const PlanFacts& f = step.facts;
    std::string facts;
    const auto add = [&](const std::string& fact) { facts += (facts.empty() ? "" : ", ") + fact; };
    if (f.decodes_per_block)
      add(fmt::format("predicted {:.2f} decodes per block", *f.decodes_per_block));
    if (f.held) add(fmt::format("holds {}", bytes_text(*f.held)));
    if (f.left) add(fmt::format("budget left {}", bytes_text(*f.left)));
    if (f.parts) add(fmt::format("{} parts asked", *f.parts));
    if (!facts.empty()) text += " (" + facts + ")";
    text += '\n';
  }
  if (steps_.empty()) text += "  nothing planned: read as it is\n";
  for (std::size_t k = 0; k < sources_.size(); ++k) {
    const Source& s = sources_[k];
    // 18 decodes of 12 blocks print as 1.50 per block; a source without blocks prints 0.00 rather
    // than dividing by zero.
    text += fmt::format("  source {}{}: {} blocks of {}, {} decoded ({:.2f} per block)\n", k,
                        s.raw ? " (temporary)" : "", s.blocks, bytes_text(s.block_bytes), s.decoded,
                        s.blocks == 0 ? 0.0 : static_cast<double>(s.decoded) / s.blocks);
  }
  text +=
      fmt::format("  peak held {} of a budget of {}", bytes_text(peak_held_), bytes_text(budget_));
  for (std::size_t k = 0; k < peaks_.size(); ++k)
    text +=
        fmt::format("{}{} {}", k == 0 ? " (" : ", ", peaks_[k].first, bytes_text(peaks_[k].second));
  text += peaks_.empty() ? "\n" : ")\n";
  return text;
}

}  // namespace nuv::storage
