// The walk order of a compaction into memory.
#include "nuv/read/compact.hpp"

#include "nuv/read/relayout_plan.hpp"

namespace nuv::read {

DimDyn any_order_walk(const storage::ArrayStorageAny& source, const storage::CompactionPlan& plan) {
  DimDyn order;
  const std::size_t n = plan.shape.size();
  if (const auto cells = source.source_cells(); cells && n >= 2) {
    DimDyn reversed;
    for (std::size_t k = n; k-- > 0;)
      reversed.push_back(k);
    const ChunkedRead rows{
        plan.shape, cells->extents, plan.chunk_shape, source.dtype().itemsize(), {}};
    ChunkedRead columns = rows;
    columns.order = reversed;
    if (held_bytes(columns) < held_bytes(rows)) order = reversed;
  }
  return order;
}

storage::ArrayStorageAny compact(const storage::ArrayStorageAny& source,
                                 const storage::ArrayParams& params, storage::ReadContext& ctx) {
  const storage::CompactionPlan plan = storage::plan_compaction(source, params);
  // Blocks may come in any order here: the chunks are walked in the order
  // that keeps fewer of a reordering source's blocks at once.
  return storage::compact_as_planned(source, plan, ctx, any_order_walk(source, plan).span());
}

}  // namespace nuv::read
