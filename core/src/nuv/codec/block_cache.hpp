// The last few decoded blocks of a read context. Chunked readers (reductions,
// lazy operations, materialisation of trees) ask a compressed leaf for many
// small regions; without this every block would be decoded once per region
// that touches it.
#pragma once

#include <array>
#include <cstdint>

#include "nuv/util/aligned_vec.hpp"

namespace nuv::codec {

class DecodedBlockCache {
 public:
  static constexpr std::size_t kEntries = 4;
  // Larger blocks are decoded for each request rather than kept.
  static constexpr std::uint64_t kMaxBlockBytes = std::uint64_t{64} << 20;

  // A process-wide identity for a block table, never reused.
  static std::uint64_t new_table_id();

  // The decoded bytes of (table, block), or nullptr.
  const std::byte* find(std::uint64_t table, std::uint64_t block);
  // An entry to decode (table, block) into: the least recently used one, sized
  // to `bytes` and marked empty until `keep` is called, so a failed decode
  // never leaves a stale entry behind.
  std::size_t reserve(std::uint64_t table, std::uint64_t block, std::uint64_t bytes);
  std::span<std::byte> buffer(std::size_t entry) { return entries_[entry].bytes.span(); }
  void keep(std::size_t entry) { entries_[entry].valid = true; }

 private:
  struct Entry {
    std::uint64_t table = 0;
    std::uint64_t block = 0;
    std::uint64_t last_use = 0;
    bool valid = false;
    AlignedBytes bytes{128};
  };
  std::array<Entry, kEntries> entries_;
  std::uint64_t clock_ = 0;
};

}  // namespace nuv::codec
