// The last few full outputs computed by lazy nodes through a read context.
// A node whose output is broadcast into a larger tree is asked for the same
// small regions once per chunk of that tree; keeping its whole output lets it
// be computed once instead.
#pragma once

#include <array>
#include <cstdint>

#include "nuv/codec/lru_buffers.hpp"

namespace nuv::codec {

// Keyed by (node identity, 0).
class NodeOutputCache : public LruBuffers {
 public:
  // Larger outputs are computed for each request rather than kept.
  static constexpr std::uint64_t kMaxOutputBytes = std::uint64_t{16} << 20;
  static constexpr std::size_t kEntries = 4;

  NodeOutputCache() : LruBuffers(kEntries, kEntries, kEntries * kMaxOutputBytes) {}

  // A process-wide identity for a node, never reused.
  static std::uint64_t new_node_id() { return new_key(); }

  // How often a node was asked for part of its output. A node asked once (a
  // slice of it read, or itself read chunk by chunk) is not worth computing
  // whole; one whose whole output could not be computed is not tried again.
  enum class Note { First, Again, Refused };
  // Notes a request of `node` and says how it stands.
  Note note(std::uint64_t node);
  void refuse(std::uint64_t node);
  // Forgets outputs and notes.
  void clear() noexcept;

 private:
  struct Noted {
    std::uint64_t node = 0;
    bool refused = false;
  };
  Noted* find_note(std::uint64_t node);

  std::array<Noted, 2 * kEntries> noted_{};
  std::size_t next_note_ = 0;
};

}  // namespace nuv::codec
