// Transposed operands of a read into memory, decoded whole before the read's
// walk. Chunks of the reader cut a transposed source across its blocks: taken
// chunk by chunk, every chunk copies thin strips out of many decoded blocks
// (or decodes them again). Read once in the source's own block order and
// scattered into a row-major copy, the source is decoded once and the walk
// takes each chunk of the operand as one plain copy.
#pragma once

#include <cstdint>
#include <memory>

#include "nuv/storage/any.hpp"
#include "nuv/storage/core.hpp"
#include "nuv/util/aligned_vec.hpp"

namespace nuv::read {

// The output of a read into memory by an element-wise root, which reads every
// operand of a chunk before it writes the chunk's results. Until the root
// writes its first chunk, the output may hold one operand's values instead
// of a copy of them: the root's chunk `current` then reads them in place, and
// any other part of that operand is read from the operand itself.
struct OutputLoan {
  std::byte* data;
  storage::RegionVec region;  // of the output, laid out row-major at `data`
  std::uint64_t itemsize;
  storage::RegionVec current;  // the chunk the root is reading
  bool written = false;        // the root has written a chunk
  bool lent = false;
};

// For a reader that materialises `region` (of `node`'s shape) into memory:
// the part of `node` inside `region`, decoded, as a node to read in its place
// (reads outside that part go to `node`), when `node` transposes its source
// (its last axis is another of the source's); null otherwise, having read
// nothing. The part goes into `loan`'s output where it may, else into a copy
// of at most `left` bytes; `taken` gets the bytes of that copy.
std::shared_ptr<const storage::ArrayStorageAny> decode_in_memory(
    const storage::ArrayStorageAny& node, storage::Region region, std::uint64_t left,
    std::uint64_t& taken, OutputLoan* loan, storage::ReadContext& ctx);

// The part of `node` inside `region`, read once from `read_as` (a tree of the
// same values that reads its sources in their own order: `node` composed)
// into a copy of at most `left` bytes, as a node to read in `node`'s place;
// null, having read nothing, where the copy would be larger. `taken` gets
// its bytes. The copy goes into `spare` where it has room (memory_of).
std::shared_ptr<const storage::ArrayStorageAny> read_once_in_memory(
    const storage::ArrayStorageAny& node, const storage::ArrayStorageAny& read_as,
    storage::Region region, std::uint64_t left, std::uint64_t& taken, storage::ReadContext& ctx,
    AlignedBytes spare = AlignedBytes());

// The memory of `copy`, made by read_once_in_memory, where nothing else holds
// it, for the next copy to take: copies made one after another (the levels
// of a chain) then write into pages already mapped, not fresh ones each.
// Empty otherwise.
AlignedBytes memory_of(std::shared_ptr<const storage::ArrayStorageAny> copy);

// `level` rebuilt over a leaf in place of its operand `below`, a level the
// job keeps a copy of (Job::read_from_bottom), that reads `below` (and so
// that copy) and has no operands: plans of `level` stop there, where over
// `below` itself every chunk's plan followed the levels under it. Null where
// `below` is none of its operands or `level` cannot be rebuilt.
std::shared_ptr<const storage::ArrayStorageAny> over_level_copied(
    const storage::ArrayStorageAny& level, const storage::ArrayStorageAny& below);

}  // namespace nuv::read
