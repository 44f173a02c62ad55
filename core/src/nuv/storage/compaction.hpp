// Compaction: encode any storage block by block into a block sink. One walk
// serves the in-memory form and the archive writer.
#pragma once

#include "nuv/storage/any.hpp"
#include "nuv/storage/block.hpp"

namespace nuv::storage {

// Geometry and settings fixed before anything is read; every size is checked
// here. The settings are the caller's params completed from the source and
// tuned.
struct CompactionPlan {
  DimDyn shape;
  BlockShape block_shape;
  BlockShapeTags block_shape_tag;
  std::uint64_t block_size;
  std::uint64_t read_size;
  std::uint32_t block_elements;  // N_B
  std::uint64_t block_bytes;     // S_B, below 2^32
  DimDyn block_grid;             // G
  std::uint64_t nblocks;         // N
  DimDyn grid_strides;
  DimDyn chunk_blocks;  // K
  DimDyn chunk_shape;   // C = K x B
  codec::EncoderParams codec;

  // Replaces K (each 1..G_k, or 1 on an empty axis) and derives C from it.
  void set_chunk_blocks(std::span<const std::uint64_t> blocks);
};

// Completes the params' unset fields from the source, tunes them and derives
// the geometry; refuses what cannot be described (blocks of 2^32 bytes or
// more) before anything is read.
CompactionPlan plan_compaction(const ArrayStorageAny& source, const ArrayParams& params);

// Reads the source once per chunk and hands every block to `sink` (encoded,
// unless the sink takes raw blocks), in
// chunk order, each chunk's blocks row-major. Parts of the source whose blocks
// lie across the chunks (a transpose) are read as the running job plans this
// walk. The chunks are walked with the axes of `order` from the outermost
// (row-major when empty: the order of an archive's blocks).
void write_compacted_blocks(const ArrayStorageAny& source, const CompactionPlan& plan,
                            ReadContext& ctx, BlockTableBuilder& sink,
                            std::span<const std::uint64_t> order = {});

// The in-memory form: a new Compact node that keeps no link to its source.
ArrayStorageAny compact_in_memory(const ArrayStorageAny& source, const ArrayParams& params,
                                  ReadContext& ctx);
// The same with the geometry and settings fixed already, the chunks walked in
// `order`.
ArrayStorageAny compact_as_planned(const ArrayStorageAny& source, const CompactionPlan& plan,
                                   ReadContext& ctx, std::span<const std::uint64_t> order = {});
}  // namespace nuv::storage
