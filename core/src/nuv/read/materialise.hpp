// Materialisation: any region of a tree into one contiguous buffer.
#pragma once

#include <cstddef>
#include <span>

#include "nuv/storage/any.hpp"

namespace nuv::read {

// Reads any region into one contiguous row-major buffer: in one read_data
// when it holds at most read_size bytes, otherwise chunk by chunk through
// one pooled scratch buffer. On failure `out` holds unspecified bytes.
void materialise(const storage::ArrayStorageAny& root, storage::Region region,
                 std::span<std::byte> out, storage::ReadContext& ctx);

}  // namespace nuv::read
