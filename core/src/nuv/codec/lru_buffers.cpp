// Lookup, eviction within the entry and byte limits, and the shared identity
// counter of the keyed buffers.
#include "nuv/codec/lru_buffers.hpp"

#include <atomic>
#include <utility>

namespace nuv::codec {

LruBuffers::LruBuffers(std::size_t min_entries, std::size_t max_entries, std::uint64_t max_bytes)
    : LruBuffers(min_entries, max_entries, max_bytes, kNone, max_bytes) {}

LruBuffers::LruBuffers(std::size_t min_entries, std::size_t max_entries, std::uint64_t max_bytes,
                       std::size_t call_min_entries, std::uint64_t call_max_bytes)
    : min_entries_(min_entries),
      max_entries_(max_entries),
      max_bytes_(max_bytes),
      call_min_entries_(call_min_entries),
      call_max_bytes_(call_max_bytes) {}

std::uint64_t LruBuffers::new_key() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

void LruBuffers::unlink(Order& order, std::size_t i) {
  Links& e = entries_[i].*order.links;
  (e.newer == kNone ? order.newest : (entries_[e.newer].*order.links).older) = e.older;
  (e.older == kNone ? order.oldest : (entries_[e.older].*order.links).newer) = e.newer;
  e.newer = e.older = kNone;
}

void LruBuffers::push_newest(Order& order, std::size_t i) {
  Links& e = entries_[i].*order.links;
  e.newer = kNone;
  e.older = order.newest;
  (order.newest == kNone ? order.oldest : (entries_[order.newest].*order.links).newer) = i;
  order.newest = i;
}

void LruBuffers::move_to_newest(Order& order, std::size_t i) {
  if (order.newest == i) return;
  unlink(order, i);
  push_newest(order, i);
}

const std::byte* LruBuffers::find(std::uint64_t owner, std::uint64_t item) {
  const auto it = index_.find(Key{owner, item});
  if (it == index_.end()) return nullptr;
  const std::size_t i = it->second;
  move_to_newest(all_, i);
  if (entries_[i].in_call) move_to_newest(call_order_, i);
  return entries_[i].bytes.data();
}

void LruBuffers::count_in(std::size_t i) {
  Entry& e = entries_[i];
  held_bytes_ += e.bytes.size();
  e.in_call = true;
  push_newest(call_order_, i);
  ++call_count_;
  call_bytes_ += e.bytes.size();
}

void LruBuffers::give_up(std::size_t i) {
  Entry& e = entries_[i];
  unlink(all_, i);
  if (e.valid) index_.erase(e.key);
  e.valid = e.in_use = false;
  held_bytes_ -= e.bytes.size();
  --used_;
  if (e.in_call) {
    unlink(call_order_, i);
    e.in_call = false;
    --call_count_;
    call_bytes_ -= e.bytes.size();
  }
}

void LruBuffers::start_call() {
  while (call_order_.oldest != kNone) {
    const std::size_t i = call_order_.oldest;
    unlink(call_order_, i);
    entries_[i].in_call = false;
  }
  call_count_ = 0;
  call_bytes_ = 0;
}

std::size_t LruBuffers::make_room(std::uint64_t bytes) {
  std::size_t reuse = kNone;
  // A call past its share recycles its own entries (a one-pass read keeps a
  // few blocks hot in the CPU's caches), then every entry obeys the limits.
  const auto over_call_share = [&] {
    return call_count_ >= call_min_entries_ && call_bytes_ + bytes > call_max_bytes_;
  };
  const auto over_limits = [&] {
    return used_ >= max_entries_ || (used_ >= min_entries_ && held_bytes_ + bytes > max_bytes_);
  };
  while (all_.oldest != kNone && (over_call_share() || over_limits())) {
    std::size_t victim = over_call_share() ? call_order_.oldest : kNone;
    if (victim == kNone) {
      if (!over_limits()) break;
      victim = all_.oldest;
    }
    Entry& e = entries_[victim];
    give_up(victim);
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
    const std::size_t old = it->second;
    give_up(old);
    entries_[old].bytes = AlignedBytes(128);
    free_.push_back(old);
  }
  const std::size_t i = make_room(bytes);
  // Room for the free list to take every entry back, so that eviction and
  // clearing never allocate.
  free_.reserve(entries_.size());
  Entry& e = entries_[i];
  e.key = key;
  e.valid = false;
  e.in_use = true;
  push_newest(all_, i);
  ++used_;
  return i;
}

std::size_t LruBuffers::reserve(std::uint64_t owner, std::uint64_t item, std::uint64_t bytes) {
  const std::size_t i = take(Key{owner, item}, bytes);
  try {
    entries_[i].bytes.resize_uninit(bytes);
  } catch (...) {
    unlink(all_, i);
    entries_[i].in_use = false;
    --used_;
    free_.push_back(i);
    throw;
  }
  count_in(i);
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
  count_in(i);
  keep(i);
  return e.bytes.data();
}

void LruBuffers::set_byte_limits(std::uint64_t max_bytes, std::uint64_t call_max_bytes) {
  max_bytes_ = max_bytes;
  call_max_bytes_ = call_max_bytes;
  const auto drop = [&](std::size_t i) {
    give_up(i);
    entries_[i].bytes = AlignedBytes(128);
    free_.push_back(i);
  };
  while (call_order_.oldest != kNone && call_count_ > call_min_entries_ &&
         call_bytes_ > call_max_bytes_)
    drop(call_order_.oldest);
  while (all_.oldest != kNone && used_ > min_entries_ && held_bytes_ > max_bytes_)
    drop(all_.oldest);
}

void LruBuffers::clear() noexcept {
  entries_.clear();
  free_.clear();
  index_.clear();
  all_.newest = all_.oldest = kNone;
  used_ = 0;
  held_bytes_ = 0;
  call_order_.newest = call_order_.oldest = kNone;
  call_count_ = 0;
  call_bytes_ = 0;
}

}  // namespace nuv::codec
