// Compaction as a job: the chunk order that keeps fewer of a reordering
// source's blocks at once.
#pragma once

#include "nuv/storage/compaction.hpp"

namespace nuv::read {

// For a sink that takes blocks in any order: the chunk order (for
// storage::write_compacted_blocks) that keeps fewer of a reordering source's
// blocks at once (a transpose of row blocks walked column by column); empty
// for row-major.
DimDyn any_order_walk(const storage::ArrayStorageAny& source, const storage::CompactionPlan& plan);

// Encodes `source` into a new in-memory compressed node, its chunks walked in
// that order. Fields `params` leaves unset are taken from the source, then
// tuned.
storage::ArrayStorageAny compact(const storage::ArrayStorageAny& source,
                                 const storage::ArrayParams& params, storage::ReadContext& ctx);

}  // namespace nuv::read
