// Byte buffers kept under two-part keys within an entry count and a byte
// budget; decoded blocks live in one. Entries start on probation; one that a
// later call comes back to, found kept or decoded again while its key is
// still remembered among the recently given up ("ghosts"), moves to the
// protected part. Room is taken from probation first, least recently used
// first, so one call sweeping more than the budget passes through probation
// and leaves the protected entries that calls come back to in place.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "nuv/util/aligned_vec.hpp"

namespace nuv::codec {

class LruBuffers {
 public:
  // At most `max_entries` buffers; past `min_entries` of them also at most
  // `max_bytes` in all, so a few large buffers are always kept. No call has
  // a share of its own and none is protected: one least recently used order.
  LruBuffers(std::size_t min_entries, std::size_t max_entries, std::uint64_t max_bytes);
  // The same, and a share for one call: once the entries made since
  // start_call() number `call_min_entries` and would pass `call_max_bytes`
  // (more for a call that comes back to blocks its share gave up, where
  // later calls may come back too), they make room among themselves, oldest first, and leave the
  // entries of earlier calls alone. What the limits leave beside one call's share may be protected.
  LruBuffers(std::size_t min_entries, std::size_t max_entries, std::uint64_t max_bytes,
             std::size_t call_min_entries, std::uint64_t call_max_bytes);

  // A process-wide identity for whatever owns the first key part; taken from
  // one counter, so never reused (an address could be).
  static std::uint64_t new_key();

  // The bytes kept under (owner, item), or nullptr. Found by a call after
  // the one that made it, an entry is protected.
  const std::byte* find(std::uint64_t owner, std::uint64_t item);
  // An entry to fill for (owner, item): a fresh one sized to `bytes` (probation
  // entries, then protected ones, give up their place and memory as needed),
  // marked empty until `keep` is called, so a fill that fails never leaves a
  // stale entry behind. Contract: nothing else reserves or stores before `keep`.
  std::size_t reserve(std::uint64_t owner, std::uint64_t item, std::uint64_t bytes);
  std::span<std::byte> buffer(std::size_t entry) { return entries_[entry].bytes.span(); }
  void keep(std::size_t entry);
  // Keeps finished bytes under (owner, item), for fills that may themselves
  // use the cache; returns where they now are.
  const std::byte* store(std::uint64_t owner, std::uint64_t item, AlignedBytes bytes);
  // Forgets every entry and ghost and frees their memory.
  void clear() noexcept;
  // Entries made from now on count against a fresh call share; entries made
  // before are another call's.
  void start_call();
  // Whether later calls may come back (by default they may). Without them
  // nothing is kept for them: no ghosts, nothing protected, and a call's
  // share never grows.
  void set_later_calls(bool expected) { later_calls_ = expected; }

  // The byte limits of all entries and of one call's. Lowering one gives up
  // the least recently used entries past it at once (probation first),
  // freeing their memory.
  std::uint64_t max_bytes() const { return max_bytes_; }
  std::uint64_t call_max_bytes() const { return call_max_bytes_; }
  void set_byte_limits(std::uint64_t max_bytes, std::uint64_t call_max_bytes);

  std::size_t entry_count() const { return used_; }
  std::uint64_t held_bytes() const { return held_bytes_; }
  // The most bytes held at once so far: what a read kept, for tests.
  std::uint64_t peak_bytes() const { return peak_bytes_; }
  std::uint64_t protected_bytes() const { return protected_.bytes; }
  // Whether (owner, item) is kept and protected; changes no order.
  bool is_protected(std::uint64_t owner, std::uint64_t item) const;

 private:
  static constexpr std::size_t kNone = ~std::size_t{0};
  struct Key {
    std::uint64_t owner;
    std::uint64_t item;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return std::hash<std::uint64_t>{}(k.owner * 0x9e3779b97f4a7c15u ^ k.item);
    }
  };
  // An entry's neighbours in a list from the most to the least recently used.
  struct Links {
    std::size_t newer = kNone;
    std::size_t older = kNone;
  };
  // Every entry in use is in the list of its part; those made on probation
  // during the current call also form one of their own.
  struct Entry {
    Key key{0, 0};
    bool valid = false;
    bool is_protected = false;
    std::uint64_t call = 0;  // the call that made it
    Links part;
    AlignedBytes bytes{128};
    bool in_call = false;
    Links call_links;
  };
  // The key of an entry given up, the size it had and the call that gave it up.
  struct Ghost {
    Key key{0, 0};
    std::uint64_t bytes = 0;
    std::uint64_t call = 0;
    Links links;
  };
  template <class Node>
  struct Order {
    Links Node::*links;
    std::size_t newest = kNone;
    std::size_t oldest = kNone;
    std::size_t count = 0;
    std::uint64_t bytes = 0;
  };
  template <class Node>
  static void unlink(std::vector<Node>& nodes, Order<Node>& order, std::size_t i);
  template <class Node>
  static void push_newest(std::vector<Node>& nodes, Order<Node>& order, std::size_t i);
  void move_to_newest(Order<Entry>& order, std::size_t i);
  Order<Entry>& part_of(std::size_t i) {
    return entries_[i].is_protected ? protected_ : probation_;
  }

  // What the limits leave beside one call's share; 0 without a share.
  bool fits_protected(std::uint64_t bytes) const;
  // Makes room in the protected part for `bytes` more, moving its least
  // recently used entries back to probation.
  void demote_for(std::uint64_t bytes);
  // Moves a probation entry that another call made to the protected part;
  // false when it cannot fit there.
  bool promote(std::size_t i);
  // Gives up entries until one of `bytes` more fits: the call's own oldest
  // past its share, then the oldest on probation, then the oldest protected.
  // Returns a free entry, whose memory is the last victim's when that is
  // large enough.
  std::size_t make_room(std::uint64_t bytes, bool into_protected);
  // Gives up the entry, remembers its key and keeps its memory in the free list.
  void evict(std::size_t i);
  std::size_t take(const Key& key, std::uint64_t bytes);
  // Counts a filled entry against the held bytes, its part and, on
  // probation, the call's share.
  void count_in(std::size_t i);
  // Takes the entry out of its lists, the index and the counts.
  void give_up(std::size_t i);

  // Remembers an evicted key within the byte and entry limits; a ghost that
  // cannot be stored is simply not remembered.
  void remember(const Entry& e) noexcept;
  void forget_ghost(std::size_t g);

  std::size_t min_entries_;
  std::size_t max_entries_;
  std::uint64_t max_bytes_;
  std::vector<Entry> entries_;
  std::vector<std::size_t> free_;
  std::unordered_map<Key, std::size_t, KeyHash> index_;  // kept entries only
  Order<Entry> probation_{&Entry::part};
  Order<Entry> protected_{&Entry::part};
  std::size_t used_ = 0;
  std::uint64_t held_bytes_ = 0;
  std::uint64_t peak_bytes_ = 0;
  std::size_t call_min_entries_;
  std::uint64_t call_max_bytes_;
  // The limits as made: a job widens the call's share for a read that comes
  // back to its blocks, but what calls come back to is protected within
  // these, or a widened share would leave no room to protect anything.
  std::uint64_t made_max_bytes_;
  std::uint64_t made_call_max_bytes_;
  std::uint64_t protected_room() const;
  bool later_calls_ = true;
  std::uint64_t call_ = 0;
  std::uint64_t call_decoded_ = 0;  // bytes of the entries the call made
  std::uint64_t call_growth_ = 0;   // what the call's share took more
  std::uint64_t call_share() const { return call_max_bytes_ + call_growth_; }
  Order<Entry> call_order_{&Entry::call_links};
  std::vector<Ghost> ghosts_;
  std::vector<std::size_t> free_ghosts_;
  std::unordered_map<Key, std::size_t, KeyHash> ghost_index_;
  Order<Ghost> ghost_order_{&Ghost::links};
};

}  // namespace nuv::codec
