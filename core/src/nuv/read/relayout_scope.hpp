// The plan of one chunked read (a compaction, a materialisation, a reduction)
// while it runs. Nodes below the reader that reorder a compressed source (a
// transpose, a reshape) are planned against the reader's chunks the first
// time they are read: read as they are, with the decoded-block cache widened
// for the blocks one group of chunks needs, or through a stage in a temporary file
// written once in the source's order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nuv/shape/dimension.hpp"
#include "nuv/storage/core.hpp"

namespace nuv::read {

class Job;
struct OutputLoan;
struct DecodePrediction;

// All of `node` in a temporary file, raw, in its default blocks: a copy that
// holds no memory of the process's own, read at about the cost of a copy.
std::shared_ptr<const storage::ArrayStorageAny> stage_whole(const storage::ArrayStorageAny& node,
                                                            Job& job, storage::ReadContext& ctx);

class RelayoutScope {
 public:
  // The plan of `walk` (a root, a compaction, the input of a reduction).
  // Only nodes of the walk's shape are planned, and only a read of the whole
  // shape is staged. The walk's reader is never re-blocked. Installs itself
  // in `job` until it ends; the walk that writes a stage stages nothing.
  RelayoutScope(Job& job, storage::ReadContext& ctx, const storage::ChunkWalk& walk);
  // Gives the decoded-block cache its limits back and drops the stages.
  ~RelayoutScope();
  RelayoutScope(const RelayoutScope&) = delete;
  RelayoutScope& operator=(const RelayoutScope&) = delete;

  // What to read in place of `node`: its stage, or null for the node itself.
  const storage::ArrayStorageAny* staged_for(const storage::ArrayStorageAny& node);

  // The parts a node below the walk is asked for, one per chunk of this walk
  // (or per `part` of it, for a walk that reads its chunks in smaller parts)
  // and of each walk around it (storage::ReadJob::parts_asked_of).
  std::uint64_t parts() const;
  // A fold in its sources' order that reads each chunk of this walk in
  // `chunks` pieces: each piece asks a node below for a part of its own (a
  // climatology under a broadcast over the years, once a year). Returns the
  // count it replaces, to be put back once the fold is done.
  std::uint64_t fold_in_pieces(std::uint64_t chunks) {
    return std::exchange(fold_pieces_, std::max<std::uint64_t>(chunks, 1));
  }
  void read_in_parts(std::span<const std::uint64_t> part) { part_ = make_dim(part); }
  const storage::ArrayStorage* reader() const { return reader_; }
  // Decodes per block predicted for the walk's input as it opened, where it
  // was (storage::ChunkWalk::input).
  std::optional<double> predicted() const { return predicted_; }
  // Whether this walk or one around it found that `node`, a reduction, asked
  // for its parts one by one, would decode its input too often.
  bool folds_whole(const storage::ArrayStorage& node) const;

  // Lets the decoded-block cache keep at least `bytes` more while the scope
  // lasts, within what the memory budget leaves, for reads below it that come
  // back to the same blocks from one call to the next.
  void keep_decoded(std::uint64_t bytes);
  // Keeps decoded what a walk read as it is needs for `decodes` (rule 2 of
  // compose.hpp) to hold; `remaps`: a view below remaps positions. The
  // walk's own input need not be predicted again.
  void keep_for(const DecodePrediction& decodes, bool remaps);

  // For a reader that writes the region into memory: a transpose read across
  // the chunks is decoded whole first, into `loan`'s output where it may, else
  // within the budget (memory_stage.hpp).
  void decode_transposes_in_memory(OutputLoan* loan) {
    in_memory_ = true;
    loan_ = loan;
  }

 private:
  struct NodePlan;
  // The decision for a node met the first time, `left` bytes of the budget
  // left: a part read in its place, or the decodes the cache keeps for it.
  NodePlan plan_node(const storage::ArrayStorageAny& node, std::uint64_t left);
  // Where plan_node leaves it to the node's blocks against the chunks: the
  // cache widened or the node staged.
  NodePlan plan_layout(const storage::ArrayStorageAny& node, std::uint64_t left) const;
  // Lets the cache keep `bytes` more for this call.
  void widen_cache(std::uint64_t bytes);

  Job& job_;
  storage::ReadContext& ctx_;
  RelayoutScope* outer_;
  DimDyn shape_;
  storage::RegionVec region_;
  bool in_memory_ = false;
  OutputLoan* loan_ = nullptr;
  DimDyn chunk_;
  DimDyn part_;  // empty: the chunk
  std::uint64_t fold_pieces_ = 1;
  DimDyn order_;
  DimDyn group_;
  const storage::ArrayStorage* reader_;
  bool writes_stage_;
  bool input_predicted_ = false;
  std::optional<double> predicted_;
  std::vector<const storage::ArrayStorage*> folds_whole_;
  // The stage of each node met so far (null: read as it is), looked up on
  // every node read: a deep tree meets thousands.
  std::unordered_map<const storage::ArrayStorage*, std::shared_ptr<const storage::ArrayStorageAny>>
      planned_;
  // What this scope took from the ledger, given back when it ends.
  std::uint64_t widened_bytes_ = 0;
  std::uint64_t staged_bytes_ = 0;
  std::uint64_t kept_decoded_ = 0;
};

}  // namespace nuv::read
