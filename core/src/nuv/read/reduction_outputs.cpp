// Lookup, notes and the memory account of kept reduction outputs.
#include "nuv/read/reduction_outputs.hpp"

#include <algorithm>
#include <atomic>

namespace nuv::read {

namespace {

bool same_order(const DimDyn& a, std::span<const std::uint64_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

std::uint64_t ReductionOutputs::new_node_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

ReductionOutputs::Kept ReductionOutputs::find(std::uint64_t node,
                                              std::span<const std::uint64_t> order) const {
  for (const Entry& e : entries_) {
    if (e.node == node && same_order(e.order, order)) {
      return e.compressed ? Kept{nullptr, e.compressed.get()} : Kept{e.bytes.data(), nullptr};
    }
  }
  return {};
}

ReductionOutputs::Note ReductionOutputs::note(std::uint64_t node) {
  for (const Noted& n : noted_) {
    if (n.node == node) return n.refused ? Note::Refused : Note::Again;
  }
  noted_.push_back({node, false});
  return Note::First;
}

void ReductionOutputs::refuse(std::uint64_t node) {
  for (Noted& n : noted_) {
    if (n.node == node) n.refused = true;
  }
}

bool ReductionOutputs::fits_in_memory(std::uint64_t bytes) const {
  return held_bytes_ <= budget_ && bytes <= budget_ - held_bytes_;
}

ReductionOutputs::Entry& ReductionOutputs::add(std::uint64_t node,
                                               std::span<const std::uint64_t> order) {
  Entry& e = entries_.emplace_back(Entry{node, make_dim(order), AlignedBytes(128), nullptr});
  ++computed_;
  return e;
}

const std::byte* ReductionOutputs::keep(std::uint64_t node, std::span<const std::uint64_t> order,
                                        AlignedBytes bytes) {
  Entry& e = add(node, order);
  e.bytes = std::move(bytes);
  held_bytes_ += e.bytes.size();
  return e.bytes.data();
}

const storage::ArrayStorage* ReductionOutputs::keep(
    std::uint64_t node, std::span<const std::uint64_t> order,
    std::shared_ptr<const storage::ArrayStorage> compressed) {
  Entry& e = add(node, order);
  e.compressed = std::move(compressed);
  ++compressed_count_;
  return e.compressed.get();
}

void ReductionOutputs::clear() noexcept {
  entries_.clear();
  noted_.clear();
  held_bytes_ = 0;
}

}  // namespace nuv::read
