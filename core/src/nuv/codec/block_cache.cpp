/*
 * Keeps decoded blocks in a fixed set of entries keyed by table and block: find() and reserve()
 * stamp entries from one clock, and reserve() reuses an empty entry or the least recently stamped
 * one.
 */
#include "nuv/codec/block_cache.hpp"

#include <atomic>

namespace nuv::codec {

std::uint64_t DecodedBlockCache::new_table_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

const std::byte* DecodedBlockCache::find(std::uint64_t table, std::uint64_t block) {
  for (auto& e : entries_) {
    if (e.valid && e.table == table && e.block == block) {
      e.last_use = ++clock_;
      return e.bytes.data();
    }
  }
  return nullptr;
}

std::size_t DecodedBlockCache::reserve(std::uint64_t table, std::uint64_t block,
                                       std::uint64_t bytes) {
  std::size_t victim = 0;
  for (std::size_t i = 1; i < kEntries; ++i) {
    const auto& e = entries_[i];
    const auto& v = entries_[victim];
    // Empty entries first, then the least recently used.
    if ((!e.valid && v.valid) || (e.valid == v.valid && e.last_use < v.last_use)) victim = i;
  }
  Entry& e = entries_[victim];
  // Cleared before the resize, so that find() skips this entry while its bytes are stale or
  // unspecified, even if growing throws.
  e.valid = false;
  e.bytes.resize_uninit(bytes);
  e.table = table;
  e.block = block;
  e.last_use = ++clock_;
  return victim;
}

}  // namespace nuv::codec
