// The last few decoded blocks of a read context. Chunked readers (reductions,
// lazy operations, materialisation of trees) ask a compressed leaf for many
// small regions; without this every block would be decoded once per region
// that touches it.
#pragma once

#include <cstdint>

#include "nuv/codec/lru_buffers.hpp"

namespace nuv::codec {

// Keyed by (block table, block number).
class DecodedBlockCache : public LruBuffers {
 public:
  // Larger blocks are decoded for each request rather than kept.
  static constexpr std::uint64_t kMaxBlockBytes = std::uint64_t{64} << 20;

  // A process-wide identity for a block table, never reused.
  static std::uint64_t new_table_id() { return new_key(); }
};

}  // namespace nuv::codec
