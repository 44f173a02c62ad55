// Byte buffers kept under two-part keys within an entry count and a byte
// budget, the least recently used one given up first. Decoded blocks and
// computed node outputs both live in one.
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
  // `max_bytes` in all, so a few large buffers are always kept.
  LruBuffers(std::size_t min_entries, std::size_t max_entries, std::uint64_t max_bytes);
  // The same, and a share for one call: once the entries made since
  // start_call() number `call_min_entries` and would pass `call_max_bytes`,
  // they make room among themselves, oldest first, and leave the entries of
  // earlier calls alone.
  LruBuffers(std::size_t min_entries, std::size_t max_entries, std::uint64_t max_bytes,
             std::size_t call_min_entries, std::uint64_t call_max_bytes);

  // A process-wide identity for whatever owns the first key part; taken from
  // one counter, so never reused (an address could be).
  static std::uint64_t new_key();

  // The bytes kept under (owner, item), or nullptr.
  const std::byte* find(std::uint64_t owner, std::uint64_t item);
  // An entry to fill for (owner, item): a fresh one sized to `bytes` (the
  // least recently used ones give up their place and memory as needed),
  // marked empty until `keep` is called, so a fill that fails never leaves a
  // stale entry behind. Contract: nothing else reserves or stores before `keep`.
  std::size_t reserve(std::uint64_t owner, std::uint64_t item, std::uint64_t bytes);
  std::span<std::byte> buffer(std::size_t entry) { return entries_[entry].bytes.span(); }
  void keep(std::size_t entry);
  // Keeps finished bytes under (owner, item), for fills that may themselves
  // use the cache; returns where they now are.
  const std::byte* store(std::uint64_t owner, std::uint64_t item, AlignedBytes bytes);
  // Forgets every entry and frees its memory.
  void clear() noexcept;
  // Entries made from now on count against a fresh call share.
  void start_call();

  // The byte limits of all entries and of one call's. Lowering one gives up
  // the least recently used entries past it at once, freeing their memory.
  std::uint64_t max_bytes() const { return max_bytes_; }
  std::uint64_t call_max_bytes() const { return call_max_bytes_; }
  void set_byte_limits(std::uint64_t max_bytes, std::uint64_t call_max_bytes);

  std::size_t entry_count() const { return used_; }
  std::uint64_t held_bytes() const { return held_bytes_; }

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
  // Entries in use form one list; those made during the current call also
  // form one of their own.
  struct Entry {
    Key key{0, 0};
    bool valid = false;
    bool in_use = false;
    Links all;
    AlignedBytes bytes{128};
    bool in_call = false;
    Links call;
  };
  struct Order {
    Links Entry::*links;
    std::size_t newest = kNone;
    std::size_t oldest = kNone;
  };
  void unlink(Order& order, std::size_t i);
  void push_newest(Order& order, std::size_t i);
  void move_to_newest(Order& order, std::size_t i);
  // Gives up the least recently used entries until one of `bytes` more fits;
  // returns a free entry, whose memory is the last victim's when that is
  // large enough.
  std::size_t make_room(std::uint64_t bytes);
  std::size_t take(const Key& key, std::uint64_t bytes);
  // Counts a filled entry against the held bytes and the call's share.
  void count_in(std::size_t i);
  // Takes the entry out of the list, the index and the counts.
  void give_up(std::size_t i);

  std::size_t min_entries_;
  std::size_t max_entries_;
  std::uint64_t max_bytes_;
  std::vector<Entry> entries_;
  std::vector<std::size_t> free_;
  std::unordered_map<Key, std::size_t, KeyHash> index_;  // kept entries only
  Order all_{&Entry::all};
  std::size_t used_ = 0;
  std::uint64_t held_bytes_ = 0;
  std::size_t call_min_entries_;
  std::uint64_t call_max_bytes_;
  Order call_order_{&Entry::call};
  std::size_t call_count_ = 0;
  std::uint64_t call_bytes_ = 0;
};

}  // namespace nuv::codec
