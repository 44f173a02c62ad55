// A few byte buffers kept under two-part keys, the least recently used one
// given up first. Decoded blocks and computed node outputs both live in one.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "nuv/util/aligned_vec.hpp"

namespace nuv::codec {

class LruBuffers {
 public:
  static constexpr std::size_t kEntries = 4;

  // A process-wide identity for whatever owns the first key part; taken from
  // one counter, so never reused (an address could be).
  static std::uint64_t new_key();

  // The bytes kept under (owner, item), or nullptr.
  const std::byte* find(std::uint64_t owner, std::uint64_t item);
  // An entry to fill for (owner, item): the least recently used one, sized to
  // `bytes` and marked empty until `keep` is called, so a fill that fails
  // never leaves a stale entry behind. Contract: nothing else reserves or
  // stores before `keep`.
  std::size_t reserve(std::uint64_t owner, std::uint64_t item, std::uint64_t bytes);
  std::span<std::byte> buffer(std::size_t entry) { return entries_[entry].bytes.span(); }
  void keep(std::size_t entry) { entries_[entry].valid = true; }
  // Keeps finished bytes under (owner, item), for fills that may themselves
  // use the cache; returns where they now are.
  const std::byte* store(std::uint64_t owner, std::uint64_t item, AlignedBytes bytes);
  // Forgets every entry and frees its memory.
  void clear() noexcept;

 private:
  struct Entry {
    std::uint64_t owner = 0;
    std::uint64_t item = 0;
    std::uint64_t last_use = 0;
    bool valid = false;
    AlignedBytes bytes{128};
  };
  Entry& take_victim(std::uint64_t owner, std::uint64_t item);

  std::array<Entry, kEntries> entries_;
  std::uint64_t clock_ = 0;
};

}  // namespace nuv::codec
