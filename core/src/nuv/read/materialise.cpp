// Materialisation of a region of any tree into one buffer: the walk of
// chunks along the root's blocks, and the plan of the operands below it.
#include "nuv/read/materialise.hpp"

#include <algorithm>
#include <optional>

#include "nuv/ops/shape_ops/shape_view.hpp"
#include "nuv/read/chunk_cells.hpp"
#include "nuv/read/compose.hpp"
#include "nuv/read/job.hpp"
#include "nuv/read/memory_stage.hpp"
#include "nuv/read/relayout_scope.hpp"
#include "nuv/read/remap_scatter.hpp"
#include "nuv/read/source_order.hpp"
#include "nuv/shape/nd_copy.hpp"
#include "nuv/util/checked.hpp"
#include "nuv/util/interrupt.hpp"

namespace nuv::read {

namespace {
// How many read sizes a cell read whole may hold: the largest default block
// of 4-byte items, once its items have been widened to 8 bytes.
constexpr std::uint64_t kCellReadFactor = 32;

storage::BlockLayout walk_layout_of(const storage::ArrayStorageAny& root) {
  const storage::BlockLayout& own = *root.spec().layout;
  const BlockShape& stored = own.stored_block_shape;
  if (stored.empty() || stored.size() != root.ndim() || !root.elementwise()) return own;
  return {stored, own.block_shape_tag, own.from_broadcast, {}};
}

// Output rows at most this long are held whole by the chunks of a transposing root.
constexpr std::uint64_t kShortRowBytes = 512;

// A root that moves its source's last axis (a transpose, or an element-wise
// node over one) has blocks thin along its own last axis, and so has chunks:
// each would write one item of every output row it crosses, and the walk
// would come back to each row once per chunk along it. Where that axis is short (months under rows
// and columns), the chunks hold it whole. They span a cache line at least along every other axis,
// so that the source is read in lines whichever axis it runs along; where the last axis is long,
// along every axis the blocks do not cut (a reduction's result, whose blocks are unknown: a chunk
// one column wide would fetch each of its lines once per column, and copy item by item). The
// longest axes give back what that adds. A cell read whole (at most
// `max_cell_items`) asks the nodes below for one part where chunks would ask
// for many, so cells that were read whole stay so.
DimDyn with_lines_held(const DimDyn& chunk, std::span<const std::uint64_t> extents,
                       const BlockShape& blocks, std::uint64_t itemsize,
                       std::uint64_t max_cell_items) {
  const std::size_t n = chunk.size();
  if (n < 2) return chunk;
  const bool short_rows = extents[n - 1] * itemsize <= kShortRowBytes;
  // The axes a line is held along, and which give back: the last only where long.
  const std::size_t lined = short_rows ? n - 1 : n;
  const std::uint64_t items = try_product(chunk).value_or(UINT64_MAX);
  const std::uint64_t line = line_items(itemsize);
  DimDyn held = chunk;
  if (short_rows) held[n - 1] = extents[n - 1];
  for (std::size_t k = 0; k < lined; ++k) {
    // Beside long rows, chunks that follow blocks of their own stay so.
    if (!short_rows && k < blocks.size() && blocks[k] > 1) continue;
    held[k] = std::min(extents[k], std::max(held[k], line));
  }
  while (try_product(held).value_or(UINT64_MAX) > 2 * items) {
    std::size_t longest = n;
    for (std::size_t k = 0; k < lined; ++k) {
      if (held[k] > line && (longest == n || held[k] > held[longest])) longest = k;
    }
    if (longest == n) break;
    held[longest] = std::max(ceil_div(held[longest], std::uint64_t{2}), line);
  }
  const auto cell_items = [&](const DimDyn& c) {
    return try_product(whole_block_cells(c.span(), blocks)).value_or(UINT64_MAX);
  };
  if (cell_items(chunk) <= max_cell_items && cell_items(held) > max_cell_items) return chunk;
  return held;
}

// How a part of a node is read into memory, and the facts that chose it. A
// choice made by trying it (a chain copied level by level, a reduction's
// own pass) is made, and its read done, where the plan is decided.
struct RootPlan {
  storage::Strategy strategy = storage::Strategy::ChunkWalk;
  storage::PlanFacts facts{};
  // Read in the root's place: the copy of its top level, the tree its views
  // leave, the view over the reshape whose runs are scattered into place.
  const storage::ArrayStorageAny* read = nullptr;
  std::optional<SourceOrderFold> copy{};
  // The walk of chunks, visited cell by cell (whole blocks of the layout).
  DimDyn chunk{}, cell{};
  std::uint64_t max_cell_items = 0;
  std::optional<DecodePrediction> decodes{};
  bool remaps = false;
};

RootPlan plan_root(const storage::ArrayStorageAny& root, storage::Region region,
                   std::span<std::byte> out, storage::ReadContext& ctx) {
  using storage::Strategy;
  const storage::ArraySpec spec = root.spec();
  Job* running = Job::running(ctx);
  // A deep chain that reshapes and wrapping rolls cut is read level by level
  // from the bottom (Job::read_from_bottom), where the part read is not too
  // small for that to pay: the output is then copied out of the top's copy.
  if (running != nullptr && !root.operands().empty()) {
    if (const storage::ArrayStorageAny* whole =
            running->read_from_bottom(root, storage::region_nitems(region), ctx)) {
      return {.strategy = Strategy::CopiedLevels,
              .facts = {.left = running->ledger().left()},
              .read = whole};
    }
  }
  // Small enough for one read straight into the output (every empty region is).
  if (out.size() <= spec.read_size()) {
    // A read that comes back to blocks within the call (a column across a
    // reshape's rows) keeps the blocks under it decoded; within a planned
    // walk, the walk's plan keeps what it comes back to.
    if (running == nullptr || root.operands().empty() || running->scope() != nullptr ||
        running->copying_levels()) {
      return {.strategy = Strategy::OneCall};
    }
    // Its blocks are counted on the composed tree, views above: element-wise
    // steps over views pass the prediction's depth long before the leaves.
    const std::uint64_t kept = decoded_bytes_under(running->composed(root), region).value_or(0);
    return {.strategy = Strategy::OneCallKeepingDecoded,
            .facts = {.held = kept, .left = running->ledger().left()}};
  }
  const storage::ArrayStorageAny& composed = running != nullptr ? running->composed(root) : root;
  // A root whose views cancel out is read as the tree they leave, walked and
  // predicted on its own (rule 2 of compose.hpp).
  if (views_cancel(root, composed)) return {.strategy = Strategy::ViewsCancel, .read = &composed};
  if (root.read_in_one_pass(region, out, ctx)) return {.strategy = Strategy::OnePass};

  RootPlan plan;
  const std::size_t n = region.size();
  const std::uint64_t itemsize = root.dtype().itemsize();
  const DimDyn extents = ops::shape_ops::region_extents(region);
  // Chunks lie on a grid aligned to the array's origin, not to the region, so
  // they follow the node's own blocks. A compressed root decodes whole blocks,
  // so its chunks hold at least one block: smaller chunks would decode every
  // block once per chunk that touches it.
  const std::uint64_t min_target =
      root.as_compact() != nullptr ? try_product(spec.block_shape()).value_or(1) : 1;
  // An element-wise root laid out as its transposed first operand (s.T + s)
  // would walk in the transposed blocks: thin runs of the output, and every
  // other operand read across its blocks. It walks in the stored blocks'
  // shape instead (s's own), and the transposed operand is planned as any
  // other is.
  const storage::BlockLayout walk_layout = walk_layout_of(root);
  const storage::ArraySpec walk{spec.codec_spec, &walk_layout};
  plan.max_cell_items = kCellReadFactor * spec.read_size() / itemsize;
  plan.chunk = walk.read_shape_heuristic_with_scale_order(extents.span(), root.shape(), itemsize, 0,
                                                          n, min_target);
  if (!spec.layout->stored_block_shape.empty()) {
    plan.chunk = with_lines_held(plan.chunk, extents.span(), walk.block_shape(), itemsize,
                                 plan.max_cell_items);
  }
  // Chunks are visited block by block of the root's layout, row-major over
  // the blocks and row-major inside each: the chunks of one block then come
  // one after another, so a compressed leaf below a view (a transpose, say)
  // decodes each block once instead of once per sweep of chunks across it.
  // Each chunk is read on its own, so the order changes no value.
  plan.cell = whole_block_cells(plan.chunk.span(), walk.block_shape());
  // Rule 2 (compose.hpp) at the root: a view whose sources these cells would
  // cut across, decoding their blocks too often, is read in its sources'
  // block order instead, each element copied straight into place. A reshape
  // over anything but another remapping view scatters its source's runs.
  // Read in chunks, such a view holds the prediction only where the cache
  // keeps the blocks two chunks in a row touch: the plan asks for them.
  // A root no view remaps is predicted too: its chunks may come back to the
  // blocks of its leaves once per sweep. Within another walk's plan, only
  // where it is read in more than a chunk of that walk (a reduction's result
  // folded whole for a reader that writes it transposed): the plan around it
  // does not see its chunks, and each of them would decode the blocks under
  // it (a maximum over the months, all the months' blocks) again.
  plan.remaps = storage::index_mapped(composed) != nullptr;
  const bool walks_alone =
      running != nullptr && (running->scope() == nullptr ||
                             storage::region_nitems(region) * itemsize > kScatterChunkBytes);
  const storage::ArrayStorageAny* reshape = reshape_below(composed);
  const bool scatters_runs =
      reshape != nullptr && (storage::index_mapped(*reshape->reshaped_source()) == nullptr ||
                             storage::moved_indices(*reshape->reshaped_source()));
  // A view that repeats a reduction's result (a broadcast) decodes nothing of
  // its own: nothing to predict, which a walk around it would ask for once
  // per chunk. One that only moves it is predicted on what its parts fold.
  if (running != nullptr && root.as_compact() == nullptr && (plan.remaps || walks_alone) &&
      running->predicts(composed) && !scatters_runs && decodes_blocks(composed)) {
    plan.decodes = predicted_decodes(composed, region, plan.cell.span(), {}, !plan.remaps);
    if (plan.decodes) plan.facts.decodes_per_block = plan.decodes->per_block;
    if (plan.decodes && plan.decodes->per_block > kMostDecodesPerBlock && plan.remaps) {
      plan.copy = copy_plan(composed, region);
      if (plan.copy) {
        plan.strategy = Strategy::SourceOrderCopy;
        return plan;
      }
    }
  }
  // A reshape somewhere below moves elements between rows: its source is
  // walked in its own block order instead of once per chunk of this one,
  // element-wise nodes over it included (compose.hpp).
  plan.read = reshape != nullptr ? &composed : reshape_below(root) != nullptr ? &root : nullptr;
  if (plan.read != nullptr) return {.strategy = Strategy::RemapScatter, .read = plan.read};
  std::uint64_t cells = 1;
  for (std::size_t k = 0; k < n; ++k)
    cells = saturating_mul(cells, ceil_div(extents[k], std::max<std::uint64_t>(plan.cell[k], 1)));
  plan.facts.parts = cells;
  return plan;
}

// The walk of chunks along the root's blocks.
void walk_chunks(const storage::ArrayStorageAny& root, storage::Region region,
                 std::span<std::byte> out, RootPlan& plan, storage::ReadContext& ctx) {
  const Dtype& dtype = root.dtype();
  const std::size_t n = region.size();
  const std::uint64_t itemsize = dtype.itemsize();
  const DimDyn extents = ops::shape_ops::region_extents(region);
  const DimDyn out_strides = storage::contiguous_strides(extents.span(), itemsize);
  // Operands below the root that reorder a compressed source (s + s.T) are
  // read as planned for this walk of cells; a transpose is decoded whole into
  // memory first where the budget holds it. Only a job plans.
  Job* job = Job::running(ctx);
  std::optional<RelayoutScope> planned;
  // An element-wise root reads a chunk's operands before it writes the
  // chunk, so the output may hold a transposed operand until then.
  OutputLoan loan{out.data(), storage::RegionVec(region), itemsize, {}};
  if (job != nullptr) {
    planned.emplace(
        *job, ctx,
        storage::ChunkWalk{root.shape(), region, plan.cell.span(), {}, root.node().get()});
    planned->decode_transposes_in_memory(root.elementwise() ? &loan : nullptr);
    // A cell the root does not take whole is read chunk by chunk.
    planned->read_in_parts(plan.chunk.span());
    // Read as it is: the cache keeps what the walk comes back to.
    if (plan.decodes) planned->keep_for(*plan.decodes, plan.remaps);
    plan.facts.left = job->ledger().left();
  }
  storage::note_plan(ctx, *root.node(), plan.strategy, plan.facts);
  // A compact root reads its chunks in place already.
  const bool compact_root = root.as_compact() != nullptr;
  codec::TmpBuf scratch = ctx.pool().get(0, dtype.alignment());
  // A node that writes the output's layout itself takes a whole cell at once
  // where the cell is small (it may buffer that much): no chunk buffer, and
  // the cell's blocks are used whole.
  const auto read_cell = [&](storage::Region sub) {
    if (compact_root || storage::region_nitems(sub) > plan.max_cell_items) return false;
    check_interrupt();
    loan.current = storage::RegionVec(sub);
    const bool read = root.read_data_strided(
        sub, offset_of(out.data(), sub, region, out_strides.span()), out_strides.span(), ctx);
    loan.written = loan.written || read;
    return read;
  };
  const auto read_chunk = [&](storage::Region sub) {
    check_interrupt();
    loan.current = storage::RegionVec(sub);
    const DimDyn sub_extents = ops::shape_ops::region_extents(sub);
    std::byte* dst = offset_of(out.data(), sub, region, out_strides.span());
    // Within the region, whose byte count fits.
    const std::uint64_t sub_bytes = storage::region_nitems(sub) * itemsize;
    // A chunk that is one run of the output (whole trailing rows) is read in place.
    std::size_t first_long = 0;
    while (first_long < n && sub_extents[first_long] == 1)
      ++first_long;
    // An item size below the alignment can leave a chunk's place misaligned.
    bool in_place = reinterpret_cast<std::uintptr_t>(dst) % dtype.alignment() == 0;
    for (std::size_t k = first_long + 1; k < n; ++k)
      in_place = in_place && sub_extents[k] == extents[k];
    if (in_place) {
      root.read_data(sub, std::span<std::byte>(dst, sub_bytes), ctx);
    } else if (!root.read_data_strided(sub, dst, out_strides.span(), ctx)) {
      // A node that can write the output's layout itself saves this copy.
      scratch.resize(sub_bytes);
      root.read_data(sub, scratch.span(), ctx);
      const DimDyn src_strides = storage::contiguous_strides(sub_extents.span(), itemsize);
      nd_copy(scratch.data(), dst, sub_extents.span(), src_strides.span(), out_strides.span(),
              itemsize);
    }
    loan.written = true;
  };
  walk_cells(region, plan.cell.span(), plan.chunk.span(), read_cell, read_chunk);
}
}  // namespace

void materialise(const storage::ArrayStorageAny& root, storage::Region region,
                 std::span<std::byte> out, storage::ReadContext& ctx) {
  using storage::Strategy;
  storage::check_read_request(region, root.shape(), root.dtype(), out);
  const auto nest = storage::ReadPlan::nest(ctx.plan());
  RootPlan plan = plan_root(root, region, out, ctx);
  const auto note = [&] { storage::note_plan(ctx, *root.node(), plan.strategy, plan.facts); };
  // The copy in source order and the scatter are noted once read, after the
  // steps of the reads within them, the rest before: the recorded plans
  // (core/tests/golden) list the steps in that order.
  switch (plan.strategy) {
    case Strategy::CopiedLevels:  // read from the copy of the top level
    case Strategy::OneCall:
      note();
      (plan.read != nullptr ? *plan.read : root).read_data(region, out, ctx);
      return;
    case Strategy::OneCallKeepingDecoded:
      note();
      Job::running(ctx)->within(ctx, {.decoded = *plan.facts.held},
                                [&] { root.read_data(region, out, ctx); });
      return;
    case Strategy::ViewsCancel:
      note();
      materialise(*plan.read, region, out, ctx);
      return;
    case Strategy::OnePass:  // read in the trying
      note();
      return;
    case Strategy::SourceOrderCopy:
      copy_in_source_order(*plan.copy, root.dtype().itemsize(), out, ctx);
      note();
      return;
    case Strategy::RemapScatter: {
      const DimDyn strides = storage::contiguous_strides(storage::region_extents(region).span(),
                                                         root.dtype().itemsize());
      read_strided(*plan.read, region, out.data(), strides.span(), ctx);
      note();
      return;
    }
    default:
      walk_chunks(root, region, out, plan, ctx);
  }
}

}  // namespace nuv::read
