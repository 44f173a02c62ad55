// Lookup, notes and the memory account of kept reduction outputs.
#include "nuv/read/reduction_outputs.hpp"

#include <algorithm>

namespace nuv::read {

namespace {

bool same_order(const DimDyn& a, std::span<const std::uint64_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

ReductionOutputs::Kept ReductionOutputs::find(std::uint64_t node,
                                              std::span<const std::uint64_t> order) const {
  for (const Entry& e : entries_) {
    if (e.node == node && same_order(e.order, order)) {
      return e.compressed ? Kept{nullptr, e.compressed.get()} : Kept{e.bytes.data(), nullptr};
    }
  }
  return {};
}

ReductionOutputs::Note ReductionOutputs::note(std::uint64_t node,
                                              std::span<const std::uint64_t> start,
                                              std::span<const std::uint64_t> end,
                                              std::uint64_t items, std::uint64_t whole_items) {
  const auto it =
      std::find_if(noted_.begin(), noted_.end(), [&](const Noted& n) { return n.node == node; });
  if (it == noted_.end()) {
    noted_.push_back({node, false, make_dim(start), make_dim(end), items});
    return Note::First;
  }
  if (it->refused) return Note::Refused;
  bool overlaps = true;
  for (std::size_t k = 0; k < start.size(); ++k)
    overlaps = overlaps && start[k] < it->end[k] && it->start[k] < end[k];
  it->items_asked = items > UINT64_MAX - it->items_asked ? UINT64_MAX : it->items_asked + items;
  it->start = make_dim(start);
  it->end = make_dim(end);
  return overlaps || it->items_asked > whole_items ? Note::Repeated : Note::Again;
}

void ReductionOutputs::refuse(std::uint64_t node) {
  for (Noted& n : noted_) {
    if (n.node == node) n.refused = true;
  }
}

std::uint64_t ReductionOutputs::items_asked(std::uint64_t node) const {
  for (const Noted& n : noted_) {
    if (n.node == node) return n.items_asked;
  }
  return 0;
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

ReductionOutputs::Band ReductionOutputs::find_band(std::uint64_t node,
                                                   std::span<const std::uint64_t> order) const {
  for (const BandEntry& b : bands_) {
    if (b.node != node) continue;
    if (!same_order(b.order, order)) return {0, 0, nullptr, b.folded};
    return {b.first, b.rows, b.bytes.data(), b.folded};
  }
  return {};
}

AlignedBytes ReductionOutputs::take_band(std::uint64_t node) {
  for (BandEntry& b : bands_) {
    if (b.node != node) continue;
    held_bytes_ -= b.bytes.size();
    b.rows = 0;
    return std::move(b.bytes);
  }
  return AlignedBytes(128);
}

const std::byte* ReductionOutputs::keep_band(std::uint64_t node,
                                             std::span<const std::uint64_t> order,
                                             std::uint64_t first, std::uint64_t rows,
                                             std::uint64_t items, AlignedBytes bytes) {
  auto it = std::find_if(bands_.begin(), bands_.end(),
                         [&](const BandEntry& b) { return b.node == node; });
  if (it == bands_.end()) {
    it = bands_.insert(bands_.end(), BandEntry{node, {}, 0, 0, 0, AlignedBytes(128)});
  }
  held_bytes_ -= it->bytes.size();
  it->order = make_dim(order);
  it->first = first;
  it->rows = rows;
  it->folded = items > UINT64_MAX - it->folded ? UINT64_MAX : it->folded + items;
  it->bytes = std::move(bytes);
  held_bytes_ += it->bytes.size();
  return it->bytes.data();
}

}  // namespace nuv::read
