// Materialisation of trees that remap indices (a reshape, possibly under or
// over permutations, unit-step slices and inserted or removed axes): the
// source is read in its own block order and its runs are scattered into the
// output, so each source block is decoded once per read instead of once per
// output chunk that touches it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "nuv/storage/any.hpp"

namespace nuv::read {

// The buffer one chunk of a source walk may take: whole blocks up to this
// size, so a compressed source decodes each block once; larger blocks go in
// pieces of a read size, one block after another.
inline constexpr std::uint64_t kScatterChunkBytes = storage::kMemoryBudget / 16;

// Calls `visit(chunk)` for the chunks of a non-empty `region` of `node` in
// the block order of the node that reads them: cells of whole blocks where
// they fit kScatterChunkBytes, else pieces of a read size, block by block.
void for_each_source_chunk(const storage::ArrayStorageAny& node, storage::Region region,
                           const std::function<void(storage::Region)>& visit);

// Whether `region` of `node` begins and ends on the edges of the blocks of
// the node that reads it (or at the end of an axis): it shares no block
// with a region of `node` it does not overlap.
bool on_block_edges(const storage::ArrayStorageAny& node, storage::Region region);

// The reshape `node` reaches through views that only move indices (itself,
// perhaps), or null.
const storage::ArrayStorageAny* reshape_below(const storage::ArrayStorageAny& node);

// Writes a checked `region` of `node` at `out` with the given byte strides.
// Views that move indices pass the request down with their strides remapped;
// any other node reads in its own chunk order, through a buffer of at most one
// chunk where the strides are not its row-major ones.
void read_strided(const storage::ArrayStorageAny& node, storage::Region region, std::byte* out,
                  std::span<const std::uint64_t> out_strides, storage::ReadContext& ctx);

// A reshape's checked `region` at `out` with byte strides. The output splits
// into runs of consecutive elements: one run (a row band, a whole array read
// row-major) is the same bytes as a few row-major boxes of the source, read
// straight into place; many runs that cover most of the source rows between
// them are filled by one walk of those rows in the source's block order; runs
// scattered thinly over the source are read one by one.
// Contract: `reshape` has a reshaped source.
void read_reshape(const storage::ArrayStorageAny& reshape, storage::Region region, std::byte* out,
                  std::span<const std::uint64_t> out_strides, storage::ReadContext& ctx);

// A node that reads `reshape` (which has a reshaped source) as read_reshape
// does, for a planned read to read in its place.
std::shared_ptr<const storage::ArrayStorageAny> planned_reshape(
    const storage::ArrayStorageAny& reshape);

}  // namespace nuv::read
