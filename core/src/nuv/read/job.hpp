// One job: a call from outside (a read, a compaction) and the state its reads
// share: the reduction outputs kept for the call, the plans of the chunked
// reads running, and the memory budget they all take from. Jobs may nest; a
// nested one joins the job running already.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nuv/read/compose.hpp"
#include "nuv/read/reduction_outputs.hpp"
#include "nuv/storage/read_context.hpp"
#include "nuv/util/aligned_vec.hpp"
#include "nuv/util/scope_exit.hpp"

namespace nuv::read {

class RelayoutScope;

class Job final : public storage::ReadJob {
 public:
  // Outputs of lazy nodes are kept only while a job runs: between jobs the
  // memory a view reads (a NumPy array) may change.
  explicit Job(storage::ReadContext& ctx);
  ~Job();
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // The job running through `ctx`, or null.
  static Job* running(storage::ReadContext& ctx);

  // What planned reads may hold beyond their inputs and results; tests lower
  // it to show plans on little data. A nested job sets the running one's.
  std::uint64_t memory_budget() const { return root_->ledger_.budget(); }
  void set_memory_budget(std::uint64_t bytes) { root_->ledger_.set_budget(bytes); }
  storage::BudgetLedger& ledger() override { return root_->ledger_; }
  const storage::BudgetLedger& ledger() const { return root_->ledger_; }
  // `node` as this job reads it: views moved above element-wise nodes
  // (compose.hpp), kept until the job ends.
  const storage::ArrayStorageAny& composed(const storage::ArrayStorageAny& node) const {
    return root_->composer_.composed(node);
  }
  // Whether rule 2's prediction follows `node`'s views (compose.hpp).
  bool predicts(const storage::ArrayStorageAny& node) const {
    return root_->composer_.views_followed(node);
  }

  // storage::stands_on_memory, each node followed once a job: a read asks at
  // every node of a chain.
  bool stands_on_memory(const storage::ArrayStorageAny& node) {
    return storage::stands_on_memory(node, root_->known_stands_);
  }

  // The plan of the innermost chunked read, or null.
  RelayoutScope* scope() const { return root_->scope_; }
  void set_scope(RelayoutScope* scope);
  // Whether the walk opening writes a stage (next_walk_writing).
  bool take_stage_writer() { return std::exchange(root_->next_walk_writes_stage_, false); }
  // Runs `write` with the next walk it opens writing a stage, which stages
  // nothing itself, so that planning never recurses; a walk after it writes
  // none, whether or not `write` opened one.
  template <class F>
  decltype(auto) next_walk_writing(F&& write) {
    root_->next_walk_writes_stage_ = true;
    const ScopeExit taken([this] { take_stage_writer(); });
    return write();
  }
  // Runs `write`, which reads a node once into a stage: reads within it
  // stage nothing more, whether or not they open a walk of their own (a
  // fold in its sources' order reads within the walk that asked).
  template <class F>
  decltype(auto) writing_stage(F&& write) {
    ++root_->stages_written_;
    const ScopeExit done([root = root_] { --root->stages_written_; });
    return write();
  }
  bool stage_being_written() const { return root_->stages_written_ > 0; }

  const storage::ArrayStorageAny* staged_for(const storage::ArrayStorageAny& node) override;
  // A copy of the whole of `node` the job keeps (a chain's level, the top of
  // a long chain), or null.
  const storage::ArrayStorageAny* kept_whole(const storage::ArrayStorageAny& node) const;
  std::optional<double> open_walk(const storage::ChunkWalk& walk) override;
  void close_walk() noexcept override;
  ReductionOutputs& reduction_outputs() override { return root_->outputs_; }
  storage::SourceOrderRun plan_in_source_order(
      const storage::ArrayStorageAny& input, std::span<const bool> reduced,
      std::span<const storage::IndexRange> region) const override;
  void within(storage::ReadContext& ctx, const Holds& holds,
              const std::function<void()>& body) override;
  const storage::ArrayStorageAny* keep_chain_top(const storage::ArrayStorageAny& input,
                                                 std::span<const storage::IndexRange> region,
                                                 storage::ReadContext& ctx) override;
  std::uint64_t parts_asked_of(const storage::ArrayStorage& node) const override;
  std::uint64_t block_extent(const storage::ArrayStorageAny& node, std::size_t axis,
                             std::span<const bool> whole = {}) const override;

  // The chains read from the bottom: `node` as composed, where it is a deep
  // chain of views and element-wise steps that reshapes and wrapping rolls
  // cut. Each reshape ends the loop of a chain read, and nested walks below
  // one repeat once per piece of the walk around them, a cost that compounds
  // from level to level. The levels are read instead from the bottom up,
  // each whole from the copy of the one below; the newest two are kept: in
  // memory where a level fits an eighth of the budget, else in a temporary
  // file. Tried once per job, at the first ask for a part large enough
  // against the chain's levels.
  const storage::ArrayStorageAny* read_from_bottom(const storage::ArrayStorageAny& node,
                                                   std::uint64_t items,
                                                   storage::ReadContext& ctx) override;
  // Whether read_from_bottom is copying levels: each reads the copy of the
  // one below, in memory, and comes back to no block.
  bool copying_levels() const { return root_->copying_levels_; }

 private:
  storage::ReadContext& ctx_;
  Job* root_;  // the job that runs: this one, or the one this nests in
  storage::BudgetLedger ledger_{storage::kMemoryBudget};
  ReductionOutputs outputs_{ledger_};
  Composer composer_;
  RelayoutScope* scope_ = nullptr;
  std::vector<std::unique_ptr<RelayoutScope>> walks_;  // opened through open_walk
  // Reshapes below planned reads, each read through its source's block order
  // (a chain with a reshape at every level asks for thousands, once a level).
  std::unordered_map<const storage::ArrayStorage*, std::shared_ptr<const storage::ArrayStorageAny>>
      reshapes_;
  storage::KnownStands known_stands_;
  bool next_walk_writes_stage_ = false;
  int stages_written_ = 0;  // running at once (writing_stage)
  // A whole copy of a node read in its place, and the memory it holds (none
  // in a temporary file).
  struct KeptCopy {
    const storage::ArrayStorage* node;
    std::shared_ptr<const storage::ArrayStorageAny> copy;
    std::uint64_t bytes;
  };
  // Adds a copy to `copies`, the oldest dropped past kMostKeptWhole, its
  // memory kept for the next copy (take_spare).
  void keep_copy(std::vector<KeptCopy>& copies, KeptCopy copy);
  // The memory of the copy keep_copy dropped last, if any, off the ledger.
  AlignedBytes take_spare();
  AlignedBytes spare_;
  // Tops of long element-wise chains read whole (keep_chain_top), newest
  // last; a chain with a reduction at every level reads only the newest again.
  std::vector<KeptCopy> kept_whole_;
  // The newest two levels read_from_bottom read, newest last; no other code
  // removes them, so a copy never goes while a read above uses it.
  std::vector<KeptCopy> levels_;
  bool levels_tried_ = false;
  // Nodes read_from_bottom was asked small parts of, each looked at once.
  std::vector<const storage::ArrayStorage*> small_parts_;
  bool copying_levels_ = false;
};

}  // namespace nuv::read
