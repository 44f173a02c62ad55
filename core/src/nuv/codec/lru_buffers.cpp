// Lookup, promotion to the protected part, eviction within the entry and
// byte limits, the ghosts of evicted keys, and the shared identity counter of
// the keyed buffers.
#include "nuv/codec/lru_buffers.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

namespace nuv::codec {

namespace {

std::uint64_t size_of(const AlignedBytes& bytes) {
  return bytes.size();
}
std::uint64_t size_of(std::uint64_t bytes) {
  return bytes;
}

}  // namespace

LruBuffers::LruBuffers(std::size_t min_entries, std::size_t max_entries, std::uint64_t max_bytes)
    : LruBuffers(min_entries, max_entries, max_bytes, kNone, max_bytes) {}

LruBuffers::LruBuffers(std::size_t min_entries, std::size_t max_entries, std::uint64_t max_bytes,
                       std::size_t call_min_entries, std::uint64_t call_max_bytes)
    : min_entries_(min_entries),
      max_entries_(max_entries),
      max_bytes_(max_bytes),
      call_min_entries_(call_min_entries),
      call_max_bytes_(call_max_bytes),
      made_max_bytes_(max_bytes),
      made_call_max_bytes_(call_max_bytes) {}

std::uint64_t LruBuffers::new_key() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

template <class Node>
void LruBuffers::unlink(std::vector<Node>& nodes, Order<Node>& order, std::size_t i) {
  Links& e = nodes[i].*order.links;
  (e.newer == kNone ? order.newest : (nodes[e.newer].*order.links).older) = e.older;
  (e.older == kNone ? order.oldest : (nodes[e.older].*order.links).newer) = e.newer;
  e.newer = e.older = kNone;
  --order.count;
  order.bytes -= size_of(nodes[i].bytes);
}

template <class Node>
void LruBuffers::push_newest(std::vector<Node>& nodes, Order<Node>& order, std::size_t i) {
  Links& e = nodes[i].*order.links;
  e.newer = kNone;
  e.older = order.newest;
  (order.newest == kNone ? order.oldest : (nodes[order.newest].*order.links).newer) = i;
  order.newest = i;
  ++order.count;
  order.bytes += size_of(nodes[i].bytes);
}

void LruBuffers::move_to_newest(Order<Entry>& order, std::size_t i) {
  if (order.newest == i) return;
  unlink(entries_, order, i);
  push_newest(entries_, order, i);
}

bool LruBuffers::is_protected(std::uint64_t owner, std::uint64_t item) const {
  const auto it = index_.find(Key{owner, item});
  return it != index_.end() && entries_[it->second].is_protected;
}

std::uint64_t LruBuffers::protected_room() const {
  const std::uint64_t most = std::min(max_bytes_, made_max_bytes_);
  return most > made_call_max_bytes_ ? most - made_call_max_bytes_ : 0;
}

bool LruBuffers::fits_protected(std::uint64_t bytes) const {
  if (!later_calls_ || call_min_entries_ >= max_entries_) return false;
  const std::uint64_t room = protected_room();
  return room > 0 && bytes <= room;
}

void LruBuffers::demote_for(std::uint64_t bytes) {
  const std::size_t max_count = max_entries_ - call_min_entries_;
  const std::uint64_t max_held = protected_room();
  while (protected_.oldest != kNone &&
         (protected_.count >= max_count || protected_.bytes + bytes > max_held)) {
    const std::size_t i = protected_.oldest;
    unlink(entries_, protected_, i);
    entries_[i].is_protected = false;
    push_newest(entries_, probation_, i);
  }
}

bool LruBuffers::promote(std::size_t i) {
  Entry& e = entries_[i];
  if (!fits_protected(e.bytes.size())) return false;
  demote_for(e.bytes.size());
  unlink(entries_, probation_, i);
  e.is_protected = true;
  push_newest(entries_, protected_, i);
  return true;
}

const std::byte* LruBuffers::find(std::uint64_t owner, std::uint64_t item) {
  const auto it = index_.find(Key{owner, item});
  if (it == index_.end()) return nullptr;
  const std::size_t i = it->second;
  Entry& e = entries_[i];
  // Hits within the call that decoded a block are one sweep's chunks coming
  // back to it; only another call's hit shows that calls come back.
  if (e.is_protected) {
    move_to_newest(protected_, i);
  } else if (e.call == call_ || !promote(i)) {
    move_to_newest(probation_, i);
    if (e.in_call) move_to_newest(call_order_, i);
  }
  return e.bytes.data();
}

void LruBuffers::count_in(std::size_t i) {
  Entry& e = entries_[i];
  held_bytes_ += e.bytes.size();
  peak_bytes_ = std::max(peak_bytes_, held_bytes_);
  push_newest(entries_, part_of(i), i);
  if (e.is_protected) return;
  e.in_call = true;
  push_newest(entries_, call_order_, i);
}

void LruBuffers::give_up(std::size_t i) {
  Entry& e = entries_[i];
  unlink(entries_, part_of(i), i);
  if (e.valid) index_.erase(e.key);
  e.valid = false;
  held_bytes_ -= e.bytes.size();
  --used_;
  if (e.in_call) {
    unlink(entries_, call_order_, i);
    e.in_call = false;
  }
}

void LruBuffers::start_call() {
  while (call_order_.oldest != kNone) {
    const std::size_t i = call_order_.oldest;
    unlink(entries_, call_order_, i);
    entries_[i].in_call = false;
  }
  call_decoded_ = 0;
  call_growth_ = 0;
  ++call_;
}

void LruBuffers::remember(const Entry& e) noexcept {
  if (!fits_protected(e.bytes.size())) return;
  const auto over = [&] {
    return ghost_order_.count >= max_entries_ || ghost_order_.bytes + e.bytes.size() > max_bytes_;
  };
  while (ghost_order_.oldest != kNone && over())
    forget_ghost(ghost_order_.oldest);
  if (over()) return;
  try {
    std::size_t g;
    if (free_ghosts_.empty()) {
      // Room for every ghost to come back to the free list first.
      free_ghosts_.reserve(ghosts_.size() + 1);
      ghosts_.emplace_back();
      g = ghosts_.size() - 1;
    } else {
      g = free_ghosts_.back();
      free_ghosts_.pop_back();
    }
    Ghost& ghost = ghosts_[g];
    ghost.key = e.key;
    ghost.bytes = e.bytes.size();
    ghost.call = call_;
    try {
      ghost_index_.insert_or_assign(e.key, g);
    } catch (...) {
      free_ghosts_.push_back(g);  // reserved above
      throw;
    }
    push_newest(ghosts_, ghost_order_, g);
  } catch (...) {
    // Only a hint for later calls: an evicted key may be forgotten.
  }
}

void LruBuffers::forget_ghost(std::size_t g) {
  unlink(ghosts_, ghost_order_, g);
  ghost_index_.erase(ghosts_[g].key);
  free_ghosts_.push_back(g);
}

void LruBuffers::evict(std::size_t i) {
  const bool kept = entries_[i].valid;
  give_up(i);
  if (kept) remember(entries_[i]);
}

std::size_t LruBuffers::make_room(std::uint64_t bytes, bool into_protected) {
  if (into_protected) demote_for(bytes);
  std::size_t reuse = kNone;
  // A call past its share recycles its own entries (a one-pass read keeps a
  // few blocks hot in the CPU's caches), then every entry obeys the limits.
  const auto over_call_share = [&] {
    return !into_protected && call_order_.count >= call_min_entries_ &&
           call_order_.bytes + bytes > call_share();
  };
  const auto over_limits = [&] {
    return used_ >= max_entries_ || (used_ >= min_entries_ && held_bytes_ + bytes > max_bytes_);
  };
  for (;;) {
    std::size_t victim = over_call_share() ? call_order_.oldest : kNone;
    if (victim == kNone && over_limits()) {
      // A call's own entries within a share its job widened hold what its
      // plan comes back to within the call: what earlier calls may come back
      // to gives way first.
      victim = probation_.oldest;
      if (victim == kNone || (entries_[victim].in_call && protected_.oldest != kNone &&
                              call_order_.bytes + bytes <= call_share()))
        victim = protected_.oldest;
    }
    if (victim == kNone) break;
    evict(victim);
    // The last victim's memory serves the new entry when it is large enough;
    // every other victim's is freed, so memory stays within the budget.
    if (reuse != kNone) {
      entries_[reuse].bytes = AlignedBytes(128);
      free_.push_back(reuse);
    }
    reuse = victim;
    if (entries_[victim].bytes.capacity() < bytes) {
      entries_[victim].bytes = AlignedBytes(128);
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
  // Decoded again by a later call soon after it was given up, the block is
  // one that calls come back to. A block given up in this call is not: a
  // sweep passing its budget takes the previous sweep's last blocks before
  // it reaches them again.
  bool into_protected = false;
  if (const auto it = ghost_index_.find(key); it != ghost_index_.end()) {
    const std::size_t g = it->second;
    if (ghosts_[g].call != call_) {
      into_protected = fits_protected(bytes);
    } else {
      // The call comes back to a block its share gave up (a tree reading a
      // leaf twice over a region larger than the share): it keeps more of
      // its own, so that the next call finds them rather than decoding them
      // a third time. Only while all it decoded could have been kept beside
      // what is protected: past that the call is a sweep, and its blocks
      // stay few and in the CPU's caches.
      std::uint64_t room = max_bytes_ - std::min(max_bytes_, protected_.bytes);
      room -= std::min(room, call_max_bytes_);
      if (call_decoded_ + bytes <= room) call_growth_ = std::min(call_growth_ + bytes, room);
    }
    forget_ghost(g);
  }
  call_decoded_ += bytes;
  const std::size_t i = make_room(bytes, into_protected);
  // Room for the free list to take every entry back, so that eviction and
  // clearing never allocate.
  free_.reserve(entries_.size());
  Entry& e = entries_[i];
  e.key = key;
  e.valid = false;
  e.is_protected = into_protected;
  e.call = call_;
  ++used_;
  return i;
}

std::size_t LruBuffers::reserve(std::uint64_t owner, std::uint64_t item, std::uint64_t bytes) {
  const std::size_t i = take(Key{owner, item}, bytes);
  try {
    entries_[i].bytes.resize_uninit(bytes);
  } catch (...) {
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
    evict(i);
    entries_[i].bytes = AlignedBytes(128);
    free_.push_back(i);
  };
  while (call_order_.oldest != kNone && call_order_.count > call_min_entries_ &&
         call_order_.bytes > call_share())
    drop(call_order_.oldest);
  while (used_ > min_entries_ && held_bytes_ > max_bytes_) {
    const std::size_t victim = probation_.oldest != kNone ? probation_.oldest : protected_.oldest;
    if (victim == kNone) break;
    drop(victim);
  }
}

void LruBuffers::clear() noexcept {
  entries_.clear();
  free_.clear();
  index_.clear();
  probation_ = Order<Entry>{&Entry::part};
  protected_ = Order<Entry>{&Entry::part};
  call_order_ = Order<Entry>{&Entry::call_links};
  used_ = 0;
  held_bytes_ = 0;
  call_decoded_ = 0;
  call_growth_ = 0;
  ghosts_.clear();
  free_ghosts_.clear();
  ghost_index_.clear();
  ghost_order_ = Order<Ghost>{&Ghost::links};
}

}  // namespace nuv::codec
