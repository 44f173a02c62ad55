// Golden runs of the read path: random trees of the composition grammar, read
// whole, as a region and compacted at four memory budgets, each run recorded
// as the hash of its output bytes and what it decoded, folded and staged. A
// change to the planner keeps every recorded value unless it mends a fault,
// and then the file is written again and the change says which runs moved.
// NUV_WRITE_GOLDENS=1 rewrites core/tests/golden/reads.txt; NUV_SHOW_RUN="<seed>
// <read> budget <bytes>" prints that run's plan.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "random_trees.hpp"

using namespace nuv;
using namespace nuv::test;
using namespace nuv::test::trees;

namespace {

constexpr std::uint64_t kTrees = 240;
// The default, two lowered budgets, and one below what these small trees
// hold, so that every path past the budget runs too.
constexpr std::uint64_t kBudgets[] = {0, std::uint64_t{16} << 20, std::uint64_t{1} << 20, 4096};

std::uint64_t fnv1a(std::span<const std::byte> bytes) {
  std::uint64_t h = 0xcbf29ce484222325u;
  for (std::byte b : bytes)
    h = (h ^ static_cast<std::uint64_t>(b)) * 0x100000001b3u;
  return h;
}

// One run: its name and its recorded values, `key=value` each.
struct GoldenRun {
  std::string name;
  std::map<std::string, std::string> values;
};

std::string hex(std::uint64_t v) {
  std::ostringstream out;
  out << std::hex << v;
  return out.str();
}

void record(GoldenRun& run, const storage::ReadContext& ctx, const storage::ReadPlan& plan,
            std::span<const std::byte> output) {
  run.values["out"] = hex(fnv1a(output));
  run.values["decoded"] = std::to_string(ctx.counts().decoded_blocks);
  run.values["folded"] = std::to_string(ctx.counts().folded_elements);
  run.values["stages"] = std::to_string(ctx.counts().written_stages);
  std::string per_source;
  for (const storage::ReadPlan::Source& source : plan.sources())
    per_source += (per_source.empty() ? "" : ",") + std::to_string(source.decoded);
  run.values["sources"] = per_source.empty() ? "-" : per_source;
  run.values["peak"] = std::to_string(plan.peak_held());
  std::string strategies;
  for (storage::Strategy s : plan.strategies())
    strategies += (strategies.empty() ? "" : ",") + std::to_string(static_cast<int>(s));
  run.values["plan"] = strategies.empty() ? "-" : strategies;
}

std::vector<GoldenRun> runs_of_tree(std::uint64_t seed) {
  Rng rng(seed);
  std::vector<Leaf> leaves;
  const Tree tree = random_tree(rng, leaves);
  const ArrayStorageAny& test = tree.node.test;
  const std::uint64_t itemsize = test.dtype().itemsize();
  const RegionVec whole = storage::full_region(test.shape());
  RegionVec region;
  for (auto e : test.shape()) {
    const std::uint64_t start = rng.below(e);
    region.push_back({start, start + 1 + rng.below(e - start)});
  }
  std::vector<GoldenRun> runs;
  for (std::uint64_t budget : kBudgets) {
    const auto run_of =
        [&](const char* read,
            const std::function<std::vector<std::byte>(storage::ReadContext&)>& body) {
          GoldenRun run{std::to_string(seed) + " " + read + " budget " + std::to_string(budget),
                        {}};
          storage::ReadContext ctx;
          cache_two_blocks(ctx, leaves[0].node.test);
          storage::ReadPlan plan;
          ctx.set_plan(&plan);
          std::vector<std::byte> out;
          {
            read::Job job(ctx);
            if (budget != 0) job.set_memory_budget(budget);
            out = body(ctx);
            plan.finish(job.ledger());
          }
          ctx.set_plan(nullptr);
          // What the ledger held stays within the budget, whatever the tree.
          EXPECT_LE(plan.peak_held(), plan.budget()) << run.name << "\n" << plan.explain();
          if (const char* show = std::getenv("NUV_SHOW_RUN"); show != nullptr && run.name == show)
            std::cerr << run.name << "\n" << plan.explain();
          record(run, ctx, plan, out);
          runs.push_back(std::move(run));
        };
    for (const RegionVec* part : {&whole, static_cast<const RegionVec*>(&region)}) {
      run_of(part == &whole ? "whole" : "region", [&](storage::ReadContext& ctx) {
        TestBuffer out(storage::region_nitems(part->span()) * itemsize);
        Array(test).to_ndarray_buf(part->span(), out.span(), ctx);
        return out.bytes();
      });
    }
    run_of("compacted", [&](storage::ReadContext& ctx) {
      storage::ArrayParams params;
      const ArrayStorageAny compacted = Array(test).compact_with(params, ctx).storage();
      return unplanned(compacted, whole.span());
    });
  }
  return runs;
}

std::string golden_path() {
  return std::string(NUV_CORE_TESTS_DIR) + "/golden/reads.txt";
}

std::map<std::string, std::map<std::string, std::string>> read_goldens() {
  std::map<std::string, std::map<std::string, std::string>> goldens;
  std::ifstream in(golden_path());
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t bar = line.find(" |");
    if (bar == std::string::npos) continue;
    auto& values = goldens[line.substr(0, bar)];
    std::istringstream fields(line.substr(bar + 2));
    for (std::string field; fields >> field;) {
      const std::size_t eq = field.find('=');
      if (eq != std::string::npos) values[field.substr(0, eq)] = field.substr(eq + 1);
    }
  }
  return goldens;
}

TEST(ReadGoldens, RandomTreesReadAsRecorded) {
  std::vector<GoldenRun> runs;
  for (std::uint64_t seed = 0; seed < kTrees; ++seed) {
    std::vector<GoldenRun> tree_runs = runs_of_tree(seed);
    runs.insert(runs.end(), tree_runs.begin(), tree_runs.end());
  }
  if (const char* write = std::getenv("NUV_WRITE_GOLDENS"); write != nullptr && *write == '1') {
    std::ofstream out(golden_path());
    out << "# seed read budget | recorded values (test_read_goldens.cpp)\n";
    for (const GoldenRun& run : runs) {
      out << run.name << " |";
      for (const auto& [key, value] : run.values)
        out << ' ' << key << '=' << value;
      out << '\n';
    }
    GTEST_SKIP() << "wrote " << golden_path();
  }
  const auto goldens = read_goldens();
  ASSERT_FALSE(goldens.empty()) << "no goldens in " << golden_path();
  for (const GoldenRun& run : runs) {
    const auto found = goldens.find(run.name);
    if (found == goldens.end()) {
      ADD_FAILURE() << run.name << ": not recorded";
      continue;
    }
    // Values recorded are compared; values the file lacks are new measures.
    for (const auto& [key, want] : found->second) {
      const auto got = run.values.find(key);
      EXPECT_TRUE(got != run.values.end() && got->second == want)
          << run.name << ": " << key << " recorded " << want << ", now "
          << (got != run.values.end() ? got->second : "missing");
    }
  }
}

}  // namespace
