// The record of nodes asked for a part of their output.
#include "nuv/codec/node_output_cache.hpp"

#include <algorithm>

namespace nuv::codec {

// Answers how often a node has asked for part of its output from a small ring of notes, searched
// linearly. The result points into that ring, so refuse() can mark a note in place.
NodeOutputCache::Noted* NodeOutputCache::find_note(std::uint64_t node) {
  auto it =
      std::find_if(noted_.begin(), noted_.end(), [&](const Noted& n) { return n.node == node; });
  return it == noted_.end() ? nullptr : &*it;
}

NodeOutputCache::Note NodeOutputCache::note(std::uint64_t node) {
  if (const Noted* n = find_note(node)) return n->refused ? Note::Refused : Note::Again;
  // Overwrites the oldest note once the ring is full, so a node pushed out, even a refused one,
  // counts as First again.
  noted_[next_note_] = {node, false};
  next_note_ = (next_note_ + 1) % noted_.size();
  return Note::First;
}

void NodeOutputCache::refuse(std::uint64_t node) {
  if (Noted* n = find_note(node)) n->refused = true;
}

void NodeOutputCache::clear() noexcept {
  LruBuffers::clear();
  noted_ = {};
  next_note_ = 0;
}

}  // namespace nuv::codec
