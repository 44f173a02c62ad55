// Lookup, eviction within the entry and byte limits, and the shared identity
// counter of the keyed buffers.
#include "nuv/codec/lru_buffers.hpp"

#include <atomic>
#include <utility>

namespace nuv::codec {

LruBuffers::LruBuffers(std::size_t min_entries, std::size_t max_entries, std::uint64_t max_bytes)
    : min_entries_(min_entries), max_entries_(max_entries), max_bytes_(max_bytes) {}

std::uint64_t LruBuffers::new_key() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

void LruBuffers::unlink(std::size_t i) {
  Entry& e = entries_[i];
  (e.newer == kNone ? newest_ : entries_[e.newer].older) = e.older;
  (e.older == kNone ? oldest_ : entries_[e.older].newer) = e.newer;
  e.newer = e.older = kNone;
}

void LruBuffers::push_newest(std::size_t i) {
  Entry& e = entries_[i];
  e.newer = kNone;
  e.older = newest_;
  (newest_ == kNone ? oldest_ : entries_[newest_].newer) = i;
  newest_ = i;
}

const std::byte* LruBuffers::find(std::uint64_t owner, std::uint64_t item) {
  const auto it = index_.find(Key{owner, item});
  if (it == index_.end()) return nullptr;
  if (newest_ != it->second) {
    unlink(it->second);
    push_newest(it->second);
  }
  return entries_[it->second].bytes.data();
}

std::size_t LruBuffers::make_room(std::uint64_t bytes) {
  std::size_t reuse = kNone;
  while (oldest_ != kNone &&
         (used_ >= max_entries_ || (used_ >= min_entries_ && held_bytes_ + bytes > max_bytes_))) {
    const std::size_t victim = oldest_;
    Entry& e = entries_[victim];
    unlink(victim);
    if (e.valid) index_.erase(e.key);
    e.valid = e.in_use = false;
    held_bytes_ -= e.bytes.size();
    --used_;
    // The last victim's memory serves the new entry when it is large enough;
    // every other victim's is freed, so memory stays within the budget.
    if (reuse != kNone) {
      entries_[reuse].bytes = AlignedBytes(128);
      free_.push_back(reuse);
    }
    reuse = victim;
    if (e.bytes.capacity() < bytes) {
      e.bytes = AlignedBytes(128);
      free_.push_back(victim);
      reuse = kNone;
    }
  }
  if (reuse != kNone) return reuse;
  if (!free_.empty()) {
    const std::size_t i = free_.back();
    free_.pop_back();
    return i;
  }
  entries_.emplace_back();
  return entries_.size() - 1;
}

std::size_t LruBuffers::take(const Key& key, std::uint64_t bytes) {
  // A key stored again (a fill that used the cache itself) replaces its entry.
  if (const auto it = index_.find(key); it != index_.end()) {
    Entry& old = entries_[it->second];
    unlink(it->second);
    held_bytes_ -= old.bytes.size();
    --used_;
    old.valid = old.in_use = false;
    old.bytes = AlignedBytes(128);
    free_.push_back(it->second);
    index_.erase(it);
  }
  const std::size_t i = make_room(bytes);
  // Room for the free list to take every entry back, so that eviction and
  // clearing never allocate.
  free_.reserve(entries_.size());
  Entry& e = entries_[i];
  e.key = key;
  e.valid = false;
  e.in_use = true;
  push_newest(i);
  ++used_;
  return i;
}

std::size_t LruBuffers::reserve(std::uint64_t owner, std::uint64_t item, std::uint64_t bytes) {
  const std::size_t i = take(Key{owner, item}, bytes);
  try {
    entries_[i].bytes.resize_uninit(bytes);
  } catch (...) {
    unlink(i);
    entries_[i].in_use = false;
    --used_;
    free_.push_back(i);
    throw;
  }
  held_bytes_ += bytes;
  return i;
}

void LruBuffers::keep(std::size_t entry) {
  Entry& e = entries_[entry];
  index_.insert_or_assign(e.key, entry);
  e.valid = true;
}

const std::byte* LruBuffers::store(std::uint64_t owner, std::uint64_t item, AlignedBytes bytes) {
  const std::size_t i = take(Key{owner, item}, bytes.size());
  Entry& e = entries_[i];
  e.bytes = std::move(bytes);
  held_bytes_ += e.bytes.size();
  keep(i);
  return e.bytes.data();
}

void LruBuffers::clear() noexcept {
  entries_.clear();
  free_.clear();
  index_.clear();
  newest_ = oldest_ = kNone;
  used_ = 0;
  held_bytes_ = 0;
}

}  // namespace nuv::codec
