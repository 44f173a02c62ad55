// Lookup, eviction and the shared identity counter of the keyed buffers.
#include "nuv/codec/lru_buffers.hpp"

#include <atomic>

namespace nuv::codec {

std::uint64_t LruBuffers::new_key() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

const std::byte* LruBuffers::find(std::uint64_t owner, std::uint64_t item) {
  for (auto& e : entries_) {
    if (e.valid && e.owner == owner && e.item == item) {
      e.last_use = ++clock_;
      return e.bytes.data();
    }
  }
  return nullptr;
}

LruBuffers::Entry& LruBuffers::take_victim(std::uint64_t owner, std::uint64_t item) {
  std::size_t victim = 0;
  for (std::size_t i = 1; i < kEntries; ++i) {
    const auto& e = entries_[i];
    const auto& v = entries_[victim];
    // Empty entries first, then the least recently used.
    if ((!e.valid && v.valid) || (e.valid == v.valid && e.last_use < v.last_use)) victim = i;
  }
  Entry& e = entries_[victim];
  e.valid = false;
  e.owner = owner;
  e.item = item;
  e.last_use = ++clock_;
  return e;
}

std::size_t LruBuffers::reserve(std::uint64_t owner, std::uint64_t item, std::uint64_t bytes) {
  Entry& e = take_victim(owner, item);
  e.bytes.resize_uninit(bytes);
  return static_cast<std::size_t>(&e - entries_.data());
}

const std::byte* LruBuffers::store(std::uint64_t owner, std::uint64_t item, AlignedBytes bytes) {
  Entry& e = take_victim(owner, item);
  e.bytes = std::move(bytes);
  e.valid = true;
  return e.bytes.data();
}

void LruBuffers::clear() noexcept {
  for (auto& e : entries_)
    e = Entry{};
}

}  // namespace nuv::codec
