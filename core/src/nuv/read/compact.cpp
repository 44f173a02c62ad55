// The walk order of a compaction into memory.
#include "nuv/read/compact.hpp"

#include "nuv/read/relayout_plan.hpp"

namespace nuv::read {

DimDyn any_order_walk(const storage::ArrayStorageAny& source, const storage::CompactionPlan& plan) {
  const auto cells = source.source_cells();
  if (!cells || plan.shape.size() < 2) return {};
  ChunkedRead read{plan.shape, cells->extents, plan.chunk_shape, source.dtype().itemsize(), {}};
  const std::uint64_t by_rows = held_bytes(read);
  for (std::size_t k = plan.shape.size(); k-- > 0;)
    read.order.push_back(k);
  return held_bytes(read) < by_rows ? read.order : DimDyn{};
}

storage::ArrayStorageAny compact(const storage::ArrayStorageAny& source,
                                 const storage::ArrayParams& params, storage::ReadContext& ctx) {
  const storage::CompactionPlan plan = storage::plan_compaction(source, params);
  // Blocks may come in any order here: the chunks are walked in the order
  // that keeps fewer of a reordering source's blocks at once.
  return storage::compact_as_planned(source, plan, ctx, any_order_walk(source, plan).span());
}

}  // namespace nuv::read
