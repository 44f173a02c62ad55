// How a read is planned: one rule, not a list of shapes.
//
// A read's cost is the number of times it decodes each block of its sources.
// A view that remaps positions (a reshape, a stack, a join, a repeat, a tile,
// a roll, a broadcast, and their compositions) shows its sources' elements
// in another order than their blocks hold them, so a consumer that walks the
// view in chunks of its own shape cuts across the source blocks and decodes
// each of them once per chunk that touches it.
//
// The rule:
// 1. Views rise above element-wise nodes, until every source is read
//    through one composed index map (storage/index_map: `map_down`). An
//    element-wise node (one whose item at a position depends only on its
//    operands' items at that position) whose operands all sit under the same
//    remapping view, or are single values or broadcasts, is that view over
//    the element-wise node on the view's sources: a single value is rebuilt
//    at the sources' shapes, a broadcast is pulled back through the view
//    where the view shows each source position once and the result is still
//    an index map; any other tree stays as it is. A view that only shifts a
//    leaf's positions (a slice) rises too, so that the leaf is walked on its
//    own block grid; a transpose stays below, for the plans of transposed
//    operands (memory_stage, relayout_scope). A reshape of a reshape is one
//    reshape, a view that changes nothing is dropped. This file does that
//    rewrite, once per node and job (Job::composed).
// 2. Before anything is decoded, the plan predicts from the shapes how often
//    the consumer's chunks would decode each source block (predicted_decodes;
//    the sources are the compressed leaves below the views and element-wise
//    steps, each on its own block grid; a reduction below views and steps
//    that never repeat its positions stands for the input blocks each of its
//    parts folds). Where that passes about two decodes per block
//    (kMostDecodesPerBlock; beyond what the view repeats itself: a tile or a
//    repeat along a read axis), the source is read in its own block order
//    instead: a reduction folds its elements straight into their output
//    elements (source_order; taken wherever its fold order allows, as it
//    never decodes more than the chunks would), a read into memory scatters
//    the runs of a reshape into the output (remap_scatter) or copies every
//    element of any other view straight into place (copy_in_source_order),
//    any other node a chunked walk reads is read once into memory in its
//    sources' order within the budget (relayout_scope, memory_stage); a
//    transpose keeps the blocks one sweep needs or is staged in a temporary
//    file (relayout_plan, stage_file). Where no other order applies (a part
//    past the budget, a stage's own walk, the runs of a reshape read one by
//    one, a reshape's source that is a view, a read small enough for one
//    call), the walk keeps every block decoded until it comes back to it,
//    within the budget. A walk read as it is keeps decoded the blocks two
//    chunks in a row touch, as the prediction assumes. A node with no layout
//    plan of its own whose chunks only move whole axes below (a reshape over
//    a transpose, each chunk whole rows of the transpose) is predicted as it
//    is; where a chunk below a reshape is past following, every chunk is
//    taken to decode every block below (decodes_at_most). A walk's own input is
//    predicted even where no view remaps it (a reduction's chunks narrower
//    than the blocks come back to them once per sweep).
// 3. A nested reduction is one more source: computed once per read, then read
//    like any other (reduction_outputs). A reduction asked for parts that,
//    as many as cover its output, would decode its input's blocks more than
//    twice over (strips across blocks the cache cannot hold) is folded whole
//    from the second part (output_cache: part_asked_again); one written
//    transposed folds once for the region where a copy fits the budget
//    (remap_scatter), not in cells as narrow as the transposing copy.
//
// Values, fold orders, errors and archive bytes never depend on the plan:
// the rewritten tree holds the same element-wise operations over the same
// leaves, and a fold in source order keeps the row-major order of a walk.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nuv/storage/any.hpp"

namespace nuv::read {

// Rule 2's prediction of a walk of `region` of `node` (as composed) in
// `chunk`s (a grid from the origin, the axes of `order` from the outermost,
// row-major when empty; in cells of `group` where given, as
// storage::ChunkWalk walks them): what it decodes of the blocks under
// `node`'s views and element-wise steps (the compressed leaves, and any node
// no view or element-wise step passes positions through).
struct DecodePrediction {
  // Decodes per block with a cache that holds what two chunks in a row touch.
  double per_block = 0;
  // The bytes of the blocks two chunks in a row touch, at most: what the
  // cache must keep for per_block to hold.
  std::uint64_t two_chunks = 0;
  // The bytes a least-recently-used cache must keep for every block to be
  // decoded once (a block's bytes since its last touch, at most).
  std::uint64_t once = 0;

  // What a walk through a remapping view keeps decoded: what two chunks in a
  // row touch, as predicted, and every block until it comes back to it where
  // the walk would decode one more than once.
  std::uint64_t kept_by_remapped_walk() const {
    return per_block > 1 ? std::max(two_chunks, once) : two_chunks;
  }
};
// Nothing where the walk has too many chunks to count, or, unless `plain`,
// no view remaps positions. With a `capacity`, per_block is for a cache of
// that many bytes instead, least recently used first out.
std::optional<DecodePrediction> predicted_decodes(const storage::ArrayStorageAny& node,
                                                  storage::Region region,
                                                  std::span<const std::uint64_t> chunk,
                                                  std::span<const std::uint64_t> order,
                                                  bool plain = false,
                                                  std::span<const std::uint64_t> group = {},
                                                  std::uint64_t capacity = 0);

// The bound where the prediction cannot follow a chunk below a view (a
// reshape that splits a transposed axis unevenly): each chunk of the walk
// decodes every block under `region` again, and a cache that keeps them all
// decodes each once. Nothing where the walk is one chunk.
std::optional<DecodePrediction> decodes_at_most(const storage::ArrayStorageAny& node,
                                                storage::Region region,
                                                std::span<const std::uint64_t> chunk);

// The bytes of the blocks a read of `region` of `node` decodes (the leaves
// under its views and element-wise steps), at most: blocks under two nests
// of positions count twice. Nothing where the nests are too many to follow.
std::optional<std::uint64_t> decoded_bytes_under(const storage::ArrayStorageAny& node,
                                                 storage::Region region);

// The reductions whose results the views of `node` only move, never repeat,
// under `region`: a read of them asks each part once, and each part folds
// the input under it alone.
std::vector<const storage::ArrayStorage*> folds_moved(const storage::ArrayStorageAny& node,
                                                      storage::Region region);

// Whether `node` under `region` only repeats parts of reductions' results
// through its views (a broadcast mean): the job keeps a result asked for
// again and again, so its walk decodes nothing a copy of `node` would save.
bool repeats_folds_only(const storage::ArrayStorageAny& node, storage::Region region);

// Whether a read of `node` reads blocks of its own: a leaf other than a
// reduction or a single value lies under its views and element-wise steps
// (or they go deeper than a prediction follows), or views that only move
// positions lie over a reduction, whose parts each fold the input under them.
// A view that repeats a reduction's result (a broadcast) decodes nothing of
// its own, the job keeping the result.
bool decodes_blocks(const storage::ArrayStorageAny& node);

// Whether `node`, a view, is read as its composition `composed`: the views
// cancel out (a split undone by a merge), leaving a tree no view remaps.
bool views_cancel(const storage::ArrayStorageAny& node, const storage::ArrayStorageAny& composed);

// Past this, a consumer's walk is predicted to decode its sources too often.
inline constexpr double kMostDecodesPerBlock = 2.5;

// Nests a view may pass a node down as before it counts as unknown: a stack
// or a join of more inputs, or a tile along a reduced axis repeated more
// often, still moves, but is neither pulled back through, predicted, nor
// folded in its sources' order.
inline constexpr std::size_t kMostNests = 1024;

// Views stacked one on another that the rewrite and the prediction follow,
// and that the rewrite moves one node up through; a deeper stack (a loop that
// transposes, rolls or slices thousands of times) is read as it stands:
// following it from every level would cost its length squared.
inline constexpr std::size_t kMostMappedViews = 8;

// The rewrite of rule 1, remembered for every node it met: planning a tree
// costs time in proportion to its nodes, however often its parts are asked.
class Composer {
 public:
  // `node` with the views below its element-wise nodes moved above them;
  // `node` itself where nothing moves. Alive as long as the composer.
  const storage::ArrayStorageAny& composed(const storage::ArrayStorageAny& node);
  // Whether `node`'s views stack no deeper than kMostMappedViews.
  bool views_followed(const storage::ArrayStorageAny& node) {
    return view_depth(node) <= kMostMappedViews;
  }

 private:
  // `node`'s composition, where it has one already (a leaf is its own).
  const storage::ArrayStorageAny* known(const storage::ArrayStorageAny& node) const;
  // The element-wise `node` (its operands composed already) with the view
  // its operands share moved above it, repeatedly (through at most
  // kMostMappedViews views, `moved` of them so far); `node` where none moves.
  // `in_parts`: below a view of several sources (a stack's slices), whose
  // parts may lift to one node.
  storage::ArrayStorageAny lifted(const storage::ArrayStorageAny& node, std::size_t moved = 0,
                                  bool in_parts = false);
  // `node`'s operation over `operands`, lifted; the parts of a view of several
  // sources that rebuild one operation over the same operands (a stack of
  // slices of one source) share one node, read once rather than per part.
  std::optional<storage::ArrayStorageAny> lifted_over(const storage::ArrayStorageAny& node,
                                                      std::span<const storage::ArrayStorageAny> operands,
                                                      std::size_t moved, bool in_parts);
  // Remembers `node` (its operands composed already) rebuilt over its
  // operands' compositions, its views moved. Out of line, so that its locals
  // stay off the stack of the descent through the operands.
  [[gnu::noinline]] void settled(const storage::ArrayStorageAny& node);
  // Undoes the lift that composed `operand` (Met::lift), where there is one:
  // its composition is the operand itself again. Whether it did.
  bool unlift(const storage::ArrayStorageAny& operand);
  // How a node's positions map to the nodes at the bottom of its views.
  struct Shape {
    bool remaps = false;        // some view on the way moves positions between rows
    bool shifts = false;        // a view that only shifts positions, axes kept in order
    bool repeats = false;       // some position shows up more than once
    bool single_value = false;  // every position shows one and the same item
    bool index_map = true;      // every view on the way passed positions down
  };
  const Shape& shape_of(const storage::ArrayStorageAny& node);
  // Views stacked under `node` along its deepest path, counted up to just
  // past kMostMappedViews: shape_of follows a node's views to the bottom,
  // which over a chain of views would cost its length at every level.
  std::size_t view_depth(const storage::ArrayStorageAny& node);
  // `operand` (a single value) at `shape`, or nothing.
  std::optional<storage::ArrayStorageAny> single_value_at(const storage::ArrayStorageAny& operand,
                                                          std::span<const std::uint64_t> shape);
  // The same, one node per operand and shape below views of several sources.
  std::optional<storage::ArrayStorageAny> single_value_for(const storage::ArrayStorageAny& operand,
                                                           std::span<const std::uint64_t> shape,
                                                           bool in_parts);

  // What the composer learnt of one node, in one entry (a deep chain has
  // thousands of nodes, each met by every question). Each entry keeps its
  // node alive, so that no other node takes its address while the composer
  // lives (and the operands inside it stay where they are); a node only, not
  // its 232-byte handle.
  using Kept = std::shared_ptr<const storage::ArrayStorage>;
  struct Met {
    Kept node;
    // Once composed: null where nothing moved (the node is its own
    // composition).
    const storage::ArrayStorageAny* composed = nullptr;
    // Set where the composition is a view lifted over the node itself, its
    // operands as they were: the entry of made_ that holds it.
    storage::ArrayStorageAny* lift = nullptr;
    std::optional<Shape> shape;
    std::uint8_t depth = 0;  // view_depth, from 1; 0 until asked
    bool done = false;       // composed
  };
  Met& met(const storage::ArrayStorageAny& node);
  // Records `node`'s composition, unless it has one.
  void done(const storage::ArrayStorageAny& node, const storage::ArrayStorageAny* composed,
            storage::ArrayStorageAny* lift = nullptr);
  std::unordered_map<const storage::ArrayStorage*, Met> met_;
  // Compositions that are new nodes; a deque, so their addresses hold.
  std::deque<storage::ArrayStorageAny> made_;
  // For lifted_over, below views of several sources only: each rebuilt
  // node's original (the node the rewrite met), and the lifts by original and
  // operands. Every key's node is kept alive by its entry.
  std::unordered_map<const storage::ArrayStorage*, std::pair<Kept, Kept>> origins_;
  struct Lift {
    Kept original;
    std::vector<storage::ArrayStorageAny> operands;
    storage::ArrayStorageAny lifted;
  };
  std::map<std::vector<const storage::ArrayStorage*>, Lift> lifts_;
  std::map<std::pair<const storage::ArrayStorage*, std::vector<std::uint64_t>>,
           std::pair<Kept, storage::ArrayStorageAny>>
      single_values_;
};

}  // namespace nuv::read
