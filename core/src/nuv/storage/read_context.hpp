// The context a read runs in: the codec's decode state, the counts tests
// read, and the job running through it, which the nodes reach only through
// the interfaces declared here (read/ implements them).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nuv/codec/decode_context.hpp"
#include "nuv/error.hpp"
#include "nuv/shape/dimension.hpp"
#include "nuv/storage/budget_ledger.hpp"
#include "nuv/storage/read_plan.hpp"
#include "nuv/util/aligned_vec.hpp"
#include "nuv/util/scope_exit.hpp"

namespace nuv::read {
class StageFile;
}  // namespace nuv::read

namespace nuv::storage {

class ArrayStorage;
class ArrayStorageAny;
class ReadContext;
struct IndexRange;
struct CompactionPlan;

// What the planned reads of a job may hold beyond their inputs and results:
// decoded blocks kept for a re-layout, reduction outputs kept for a tree,
// staging buffers. Past it, a plan goes through a temporary (a file for a
// re-layout, compressed for a reduction result) instead.
inline constexpr std::uint64_t kMemoryBudget = std::uint64_t{160} << 20;

// What reads through a context did, for tests that show a block is decoded,
// a reduction folded or a stage written only as often as it should be.
struct ReadCounts {
  std::uint64_t decoded_blocks = 0;
  std::uint64_t folded_elements = 0;  // input elements reductions folded
  std::uint64_t written_stages = 0;
};

// The whole outputs of the reductions in a tree, kept for one job. A
// reduction broadcast into a larger tree is asked for the same regions once
// per chunk of that tree; folding its input again for each of them made such
// trees quadratic. Each output is computed once and kept: in memory while the
// outputs of the job fit the memory budget, otherwise as a compressed
// temporary that the rest of the tree reads like any compressed array.
class ReductionOutputStore final {
 public:
  // `ledger`, the job's, outlives the store; what the store keeps in memory
  // is its account of kept outputs.
  explicit ReductionOutputStore(BudgetLedger& ledger) : ledger_(ledger) {}

  // Outputs up to this size are kept once asked for twice, whatever the
  // requests. A larger one read in parts that never come back (a reduction
  // at the root of a chunked read) streams as it always did; it is kept only
  // once a request comes back to what was asked for before.
  static constexpr std::uint64_t kSmallOutputBytes = std::uint64_t{16} << 20;

  // A process-wide identity for a reduction node, never reused.
  static std::uint64_t new_node_id();

  // One output as it is kept: exactly one of the two is set.
  struct Kept {
    const std::byte* bytes = nullptr;
    const ArrayStorage* compressed = nullptr;
  };
  // The output of `node` folded in `order` (an order that reads of other
  // regions share; empty for the plain row-major one), or nothing.
  Kept find(std::uint64_t node, std::span<const std::uint64_t> order) const;

  // How a node was asked for its output before. A node asked once for a
  // slice is not worth computing whole; one asked again for what it was asked
  // before (or for more than its output holds, all requests together) reads
  // parts of it again; one whose whole output could not be computed is not
  // tried again.
  enum class Note { First, Again, Repeated, Refused };
  // Notes a request of `node` for `region` of an output of `whole_items`, and
  // says how it stands.
  Note note(std::uint64_t node, std::span<const IndexRange> region, std::uint64_t whole_items);
  void refuse(std::uint64_t node);
  // The elements all requests of `node` asked for so far, saturating.
  std::uint64_t items_asked(std::uint64_t node) const;

  // Whether a fold holding `bytes` (output and state) fits beside the outputs
  // kept in memory.
  bool fits_in_memory(std::uint64_t bytes) const;
  const std::byte* keep(std::uint64_t node, std::span<const std::uint64_t> order,
                        AlignedBytes bytes);
  const ArrayStorage* keep(std::uint64_t node, std::span<const std::uint64_t> order,
                           std::shared_ptr<const ArrayStorage> compressed);

  // Rows [first, first + rows) of the node's output held in memory beside
  // what find keeps, folded in `order`: a band of leading rows of an output
  // too large to keep whole, folded at once for a reader that takes the
  // output in parts, or all of an output whose rows are folded as reads
  // first ask for them. `rows_done` has a nonzero byte per row folded so far;
  // `folded` counts the elements of every band of the node in that order so
  // far. A node holds one partial output per order: a walk's last, shorter
  // block row may ask in another.
  struct Partial {
    std::uint64_t first = 0;
    std::uint64_t rows = 0;
    std::byte* bytes = nullptr;
    std::span<const std::uint8_t> rows_done;
    std::uint64_t folded = 0;
    // Whether rows [begin, end) are held and folded.
    bool holds(std::uint64_t begin, std::uint64_t end) const {
      return bytes != nullptr && begin >= first && end <= first + rows &&
             std::ranges::all_of(rows_done.subspan(begin - first, end - begin),
                                 [](std::uint8_t done) { return done != 0; });
    }
  };
  // The node's partial output in `order`; null bytes where it has none.
  Partial find_partial(std::uint64_t node, std::span<const std::uint64_t> order);
  // The buffer of the node's partial output in `order`, for the next band to
  // reuse; the partial output is gone.
  AlignedBytes take_partial(std::uint64_t node, std::span<const std::uint64_t> order);
  // Replaces the node's partial output in `order` with rows [first, first +
  // rows) in `bytes`: a band, all folded, whose `items` elements are added to
  // its `folded`, or, where `items` is 0, rows none of which is folded yet.
  Partial hold(std::uint64_t node, std::span<const std::uint64_t> order, std::uint64_t first,
               std::uint64_t rows, std::uint64_t items, AlignedBytes bytes);
  // Marks rows [first, end) of the node's partial output in `order` folded.
  // Once every row is, the output is kept whole (find).
  void rows_folded(std::uint64_t node, std::span<const std::uint64_t> order, std::uint64_t first,
                   std::uint64_t end);
  // Writes the node's band through to a file of its whole output, `output`
  // (the node), where it continues the rows written there under its order;
  // a band from row 0 starts the file again once the bands have swept the
  // whole output before. Once the last row is written the output is kept
  // whole (find), read back from the file, and the band is gone. A reader
  // that sweeps the output again and again (a climatology asked once a
  // year) then folds the input under it twice, not once a sweep. Where the
  // file cannot be written (a full disk) the bands go on alone.
  void write_band_through(std::uint64_t node, std::span<const std::uint64_t> order,
                          const ArrayStorage& output);

  // The bytes of outputs kept in memory.
  std::uint64_t held_bytes() const { return ledger_.held(Holding::KeptOutputs); }
  // Whole outputs computed so far (into memory or a temporary), and how many
  // of them went to a temporary: how tests see that each ran once.
  std::uint64_t computed() const { return computed_; }
  std::uint64_t compressed_count() const { return compressed_count_; }

 private:
  struct Entry {
    DimDyn order;
    AlignedBytes bytes{128};
    std::shared_ptr<const ArrayStorage> compressed;
  };
  struct Noted {
    bool refused;
    DimDyn start, end;          // the last request
    std::uint64_t items_asked;  // by every request so far, saturating
  };
  struct PartialEntry {
    DimDyn order;
    std::uint64_t first = 0, rows = 0, folded = 0;
    AlignedBytes bytes{128};
    std::vector<std::uint8_t> done;  // one a row
    std::uint64_t left = 0;          // rows not folded yet
  };
  // The rows written through so far, under `order`; no file once one failed.
  struct WrittenThrough {
    DimDyn order;
    std::shared_ptr<read::StageFile> file;
    std::uint64_t rows = 0;
    bool started = false;
    bool failed = false;
  };
  Entry& add(std::uint64_t node, std::span<const std::uint64_t> order);
  // The node's partial output in `order`, or null.
  PartialEntry* partial_of(std::uint64_t node, std::span<const std::uint64_t> order);
  void drop_partial(std::uint64_t node, const PartialEntry& entry);

  // By node: a chain with a reduction at every level asks for thousands.
  std::unordered_map<std::uint64_t, std::vector<Entry>> entries_;  // one per order asked
  std::unordered_map<std::uint64_t, Noted> noted_;
  std::unordered_map<std::uint64_t, std::vector<PartialEntry>> partial_;
  std::unordered_map<std::uint64_t, WrittenThrough> written_;
  BudgetLedger& ledger_;
  std::uint64_t computed_ = 0;
  std::uint64_t compressed_count_ = 0;
};

// A chunked read about to walk `region` of nodes of `shape` (a compaction,
// the input of a reduction) in `chunk`s, a grid from the origin, visited with
// the axes of `order` from the outermost (row-major when empty). Where
// `group` is given, the walk visits cells of its extents (a grid from the
// origin) in that order, and within each cell its chunks, laid from the
// cell's start, in that order too. `reader` is the node the walk reads
// itself, if it is to be read as it is. `input`, where given, is what the
// walk reads, predicted as the walk opens where it is a compressed leaf (no
// node below it for the plan to meet).
struct ChunkWalk {
  std::span<const std::uint64_t> shape;
  std::span<const IndexRange> region;
  std::span<const std::uint64_t> chunk;
  std::span<const std::uint64_t> order = {};
  const ArrayStorage* reader = nullptr;
  std::span<const std::uint64_t> group = {};
  const ArrayStorageAny* input = nullptr;
};

// The chunks a walk takes along one axis of `range`, in `chunk`s laid from the
// start of each cell of `group` (a grid from the origin, at least `chunk`
// long); saturating.
std::uint64_t chunks_along(IndexRange range, std::uint64_t group, std::uint64_t chunk);
// The chunks a walk of `region` in `chunk`s takes, in cells of `group` where
// there is one (chunks_along on every axis); saturating.
std::uint64_t chunks_in(std::span<const IndexRange> region, std::span<const std::uint64_t> chunk,
                        std::span<const std::uint64_t> group = {});

// `count` elements `src_step` bytes apart from `src`; the i-th goes to
// accumulator slot `slot + i * slot_step` as the element at fold position
// `position + i * position_step` of its output element.
struct FoldLine {
  const std::byte* src;
  std::int64_t src_step;
  std::uint64_t count;
  std::uint64_t slot;
  std::int64_t slot_step;
  std::uint64_t position;
  std::uint64_t position_step;
};
using LineFold = std::function<void(const FoldLine&)>;
// A fold planned in its sources' order: reads the sources, each in its own
// block order, and hands `fold` every line.
using SourceOrderRun = std::function<void(ReadContext&, const LineFold&)>;

// The job a read belongs to (one call from outside), as the nodes see it.
class ReadJob {
 public:
  // Whether a chunked read runs planned: only then may a node be read
  // through a stage in its place.
  bool planning() const { return planning_; }
  // What the job's reads hold beyond their inputs and results, by name.
  virtual BudgetLedger& ledger() = 0;
  // What to read in place of `node`: a whole copy the job keeps, or in the
  // planned read running now a stage or a decoded part; null for the node
  // itself.
  virtual const ArrayStorageAny* staged_for(const ArrayStorageAny& node) = 0;
  // Plans a walk until the matching close_walk; walks nest. Returns the
  // decodes per block predicted for the walk's input, where it was.
  virtual std::optional<double> open_walk(const ChunkWalk& walk) = 0;
  virtual void close_walk() noexcept = 0;
  virtual ReductionOutputStore& reduction_outputs() = 0;
  // The fold of the checked, non-empty output `region` of a reduction of
  // `input` over the `reduced` axes that reads the sources below its views
  // block by block: each output element meets its elements in row-major
  // order of their reduced positions, each exactly once. None when no view
  // below `input` remaps positions or no walk of its sources keeps that order.
  virtual SourceOrderRun plan_in_source_order(const ArrayStorageAny& input,
                                              std::span<const bool> reduced,
                                              std::span<const IndexRange> region) const = 0;
  // What a read run through `within` holds while it runs.
  struct Holds {
    // Its folds in source order share one plan: the blocks one keeps decoded
    // stay so for the next (passes over bands of an output).
    bool one_plan = false;
    // Bytes of its own (a fold's state) beside the blocks it keeps decoded:
    // what plans within it keep counts them against the budget.
    std::uint64_t state = 0;
    // What the decoded-block cache keeps more, within the budget (through
    // the plan running, if any), for a read that comes back to blocks within
    // the call; plans nothing it reads.
    std::uint64_t decoded = 0;
  };
  virtual void within(ReadContext& ctx, const Holds& holds, const std::function<void()>& body) = 0;
  // Called by a fold about to read `region` of `input` in chunks. Where
  // `input` tops a long chain of element-wise levels and `region` is all of
  // it, the job reads it whole once and keeps it for a while, read in its
  // place: the level above it, read next, is then one level deep, not the
  // whole chain (a reduction at every level would read the chain once per level).
  // Returns the tree to read in `input`'s place (the job's composition of
  // it, which holds the copies), or null where no copy is kept: of it, or of
  // a level a few below, down to which a part is read.
  virtual const ArrayStorageAny* keep_chain_top(const ArrayStorageAny& input,
                                                std::span<const IndexRange> region,
                                                ReadContext& ctx) = 0;
  // A compressed node of `source` laid out as `plan` says, its blocks
  // unencoded in a temporary file: a copy past the memory budget that holds
  // none of the process's memory, and costs no encode. Throws Io where the
  // file cannot be made or written.
  ArrayStorageAny stage_blocks(const ArrayStorageAny& source, const CompactionPlan& plan,
                               ReadContext& ctx);
  // Called before `items` of `node` are read (into memory, a fold, a
  // compaction, an archive): a copy of all of it, read level by level from
  // the bottom where it is a deep chain that nested walks would read again
  // and again at every level, and the part is not too small for that to pay;
  // null, having read nothing, otherwise.
  virtual const ArrayStorageAny* read_from_bottom(const ArrayStorageAny& node, std::uint64_t items,
                                                  ReadContext& ctx) = 0;
  // How many parts the chunked reads running now will ask of `node`, a node
  // below them, predicted from their shapes: a part per chunk of each walk
  // (and per piece of a fold in its sources' order within it), times the
  // chunks of the walks around it. 0 where none is planned, or
  // `node` is the innermost walk's own reader, whose parts never come back.
  virtual std::uint64_t parts_asked_of(const ArrayStorage& node) const = 0;
  // The bytes of the blocks a read of `region` of `node` decodes (the leaves
  // below its views and element-wise steps), at most; nothing where that is
  // not known.
  std::optional<std::uint64_t> decoded_bytes_under(const ArrayStorageAny& node,
                                                   std::span<const IndexRange> region) const;
  // The fewest rows along `axis` of `node` such that bands of them, cut at
  // multiples of it, decode no block in common: the blocks of the compressed
  // leaves below (as the job composes it), through element-wise steps and
  // views that move a row by a fixed step along one axis of their source;
  // 1 where any bands will do, 0 where blocks do not line up with rows.
  // `whole` marks axes of `node` every band holds whole (a fold's reduced
  // axes): a view's loop along one of them that fills the gap between two
  // rows keeps the rows' block edges.
  virtual std::uint64_t block_extent(const ArrayStorageAny& node, std::size_t axis,
                                     std::span<const bool> whole = {}) const = 0;

 protected:
  ~ReadJob() = default;
  bool planning_ = false;
};

// Sets `slot` to `value` until the guard ends, then puts back what it held:
// how a read sets the fields of its context for the reads nested in it.
template <class T>
[[nodiscard]] auto install(T& slot, std::type_identity_t<T> value) {
  return ScopeExit([&slot, outer = std::exchange(slot, std::move(value))]() mutable {
    slot = std::move(outer);
  });
}

class ReadContext : public codec::DecodeContext {
 public:
  ReadCounts& counts() { return counts_; }
  const ReadCounts& counts() const { return counts_; }
  // The job running through this context, or null between jobs.
  ReadJob* job() const { return job_; }
  void set_job(ReadJob* job) { job_ = job; }
  // Where the reads through this context record their decisions, or null.
  ReadPlan* plan() const { return plan_; }
  void set_plan(ReadPlan* plan) { plan_ = plan; }
  // What the running job reads in place of `node` (ReadJob::staged_for).
  const ArrayStorageAny* staged_for(const ArrayStorageAny& node) const {
    return job_ != nullptr ? job_->staged_for(node) : nullptr;
  }

  // Values of `operand` for the region about to be read, computed already
  // (the level below in a chain read as a loop): its next typed read takes
  // them instead of reading the operand. Null when none wait.
  const ArrayStorage* handed_operand() const { return handed_operand_; }
  void hand(const ArrayStorage& operand, codec::TmpBuf values) {
    handed_.emplace(std::move(values));
    handed_operand_ = &operand;
  }
  // The values handed to `node` (`bytes` of them), taken; nothing where none
  // wait for it.
  std::optional<codec::TmpBuf> take_handed(const ArrayStorage& node, std::uint64_t bytes) {
    if (handed_operand_ != &node) return std::nullopt;
    handed_operand_ = nullptr;
    codec::TmpBuf values = *std::exchange(handed_, std::nullopt);
    if (values.size() != bytes) contract_violation("handed values differ from the region");
    return values;
  }
  void drop_handed() noexcept {
    handed_.reset();
    handed_operand_ = nullptr;
  }

  // The fields below are set by a read for the reads nested in it (install).

  // The element-wise node whose operands are being opened as streams
  // (ArrayStorage::stream_items), or null.
  const ArrayStorage* streaming = nullptr;

  // Values of `operand` over boxes [start, end), each row-major, computed
  // already (the level below a view in a chain read as a loop): the view's
  // reads of `operand` inside one of the boxes copy them out until the boxes
  // are dropped. Set aside while a chain read nested in a view's read
  // (through a stage) hands boxes of its own.
  struct HandedBox {
    DimDyn start, end;
    codec::TmpBuf values;
  };
  struct HandedBoxes {
    const ArrayStorage* operand = nullptr;
    std::vector<HandedBox> boxes;
  };
  HandedBoxes handed_boxes;

  // Values over one box of the few levels below a level of a chain read as a
  // loop, computed already, where that level reads them through more than
  // one of its operands (`x + x`, `x * 0.5 + x`): reads of those nodes inside
  // the box copy them out. Read again instead, the levels below would be
  // walked twice at every such level. Installed for one level's read.
  static constexpr std::size_t kMostSharedLevels = 4;
  struct SharedBox {
    DimDyn start, end;
    std::array<const ArrayStorage*, kMostSharedLevels> nodes{};  // null where unused
    std::array<const std::byte*, kMostSharedLevels> values{};
  };
  const SharedBox* shared_box = nullptr;
  // The values of `node` over the shared box, or null where it is not shared.
  const std::byte* shared_values(const ArrayStorage* node) const {
    for (std::size_t i = 0; shared_box != nullptr && i < kMostSharedLevels; ++i)
      if (shared_box->nodes[i] != nullptr && shared_box->nodes[i] == node)
        return shared_box->values[i];
    return nullptr;
  }

  // Reads of compressed leaves that the levels of a chain read as a loop take
  // again (the `y` of `x = x * 0.99 + y`, for the same box at every level):
  // the second read of a box keeps its values, and later reads copy them
  // instead of decoding the leaf's blocks again. Null outside such a read.
  struct RepeatedRead {
    const ArrayStorage* node;
    DimDyn start, end;
    std::optional<codec::TmpBuf> values;  // kept from the second read on
  };
  std::vector<RepeatedRead>* repeated_reads = nullptr;

  // Whether blocks read whole stay decoded too, for a read that comes back
  // to them right after (a walk beside a fold of the same blocks).
  bool keeps_whole_blocks = false;

 private:
  ReadCounts counts_;
  ReadJob* job_ = nullptr;
  ReadPlan* plan_ = nullptr;
  const ArrayStorage* handed_operand_ = nullptr;
  std::optional<codec::TmpBuf> handed_;
};

// Records a decision where the read is explained.
inline void note_plan(ReadContext& ctx, const ArrayStorage& node, Strategy strategy,
                      const PlanFacts& facts = {}) {
  if (ReadPlan* plan = ctx.plan()) plan->note(node, strategy, facts);
}

// A walk planned for as long as this lives, when a job runs.
class PlannedWalk {
 public:
  PlannedWalk(ReadContext& ctx, const ChunkWalk& walk) : job_(ctx.job()) {
    if (job_ != nullptr) predicted_ = job_->open_walk(walk);
  }
  ~PlannedWalk() {
    if (job_ != nullptr) job_->close_walk();
  }
  PlannedWalk(const PlannedWalk&) = delete;
  PlannedWalk& operator=(const PlannedWalk&) = delete;
  // Decodes per block of the walk's input, as predicted (ChunkWalk::input).
  std::optional<double> predicted() const { return predicted_; }

 private:
  ReadJob* job_;
  std::optional<double> predicted_;
};

}  // namespace nuv::storage
