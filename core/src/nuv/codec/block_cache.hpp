// Decoded blocks of a read context. Chunked readers (reductions, lazy
// operations, materialisation of trees) ask a compressed leaf for many small
// regions; without this every block would be decoded once per region that
// touches it. Bounded by bytes, so that the blocks one sweep of chunks
// touches can all stay, and scan-resistant, so that calls through one
// context that come back to the same blocks (points, windows) find them
// decoded however large the reads between them.
#pragma once

#include <cstdint>

#include "nuv/codec/lru_buffers.hpp"

namespace nuv::codec {

// Keyed by (block table, block number).
class DecodedBlockCache : public LruBuffers {
 public:
  // Larger blocks are decoded for each request rather than kept.
  static constexpr std::uint64_t kMaxBlockBytes = std::uint64_t{64} << 20;
  // The memory the blocks may hold together, kept between calls for reads
  // that come back (points and windows); a few of them are always kept
  // whatever their size. All but one call's share may be protected: blocks
  // a later call found, or decoded again soon after they were given up.
  static constexpr std::uint64_t kBudgetBytes = std::uint64_t{64} << 20;
  // The share of one call (a job). Four default blocks: the
  // chunks of one sweep revisit few blocks, and a one-pass read whose blocks
  // stay in the CPU's caches (and, in a fresh context, take few new pages)
  // runs faster than one spread over the whole budget; it also leaves the
  // blocks of earlier calls in place.
  static constexpr std::uint64_t kCallBudgetBytes = std::uint64_t{2} << 20;
  static constexpr std::size_t kMinEntries = 4;
  static constexpr std::size_t kMaxEntries = 4096;

  DecodedBlockCache()
      : LruBuffers(kMinEntries, kMaxEntries, kBudgetBytes, kMinEntries, kCallBudgetBytes) {}
  // Other limits and no share per call (so nothing protected), for tests
  // that show which reads fit how little memory.
  DecodedBlockCache(std::size_t min_entries, std::uint64_t budget_bytes)
      : LruBuffers(min_entries, kMaxEntries, budget_bytes) {}
  // Other limits with a share per call, for tests of reads through one
  // context at a small scale.
  DecodedBlockCache(std::size_t min_entries, std::uint64_t budget_bytes,
                    std::uint64_t call_budget_bytes)
      : LruBuffers(min_entries, kMaxEntries, budget_bytes, min_entries, call_budget_bytes) {}

  // A process-wide identity for a block table, never reused.
  static std::uint64_t new_table_id() { return new_key(); }
};

}  // namespace nuv::codec
