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

namespace nuv::read {

// For a reader that materialises `region` (of `node`'s shape) into memory:
// the part of `node` inside `region`, decoded, as a node to read in its place
// (reads outside that part go to `node`), when `node` transposes its source
// (its last axis is another of the source's) and the part takes at most
// `left` bytes; null otherwise, having read nothing. `taken` gets the bytes.
std::shared_ptr<const storage::ArrayStorageAny> decode_in_memory(
    const storage::ArrayStorageAny& node, storage::Region region, std::uint64_t left,
    std::uint64_t& taken, codec::ReadContext& ctx);

}  // namespace nuv::read
