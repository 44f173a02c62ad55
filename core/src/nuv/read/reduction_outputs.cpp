// Lookup, notes and the memory account of kept reduction outputs.
#include "nuv/read/reduction_outputs.hpp"

#include <algorithm>

#include "nuv/error.hpp"
#include "nuv/util/checked.hpp"

namespace nuv::read {

namespace {

bool same_order(const DimDyn& a, std::span<const std::uint64_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

ReductionOutputs::Kept ReductionOutputs::find(std::uint64_t node,
                                              std::span<const std::uint64_t> order) const {
  const auto found = entries_.find(node);
  if (found == entries_.end()) return {};
  for (const Entry& e : found->second) {
    if (same_order(e.order, order)) {
      return e.compressed ? Kept{nullptr, e.compressed.get()} : Kept{e.bytes.data(), nullptr};
    }
  }
  return {};
}

ReductionOutputs::Note ReductionOutputs::note(std::uint64_t node,
                                              std::span<const std::uint64_t> start,
                                              std::span<const std::uint64_t> end,
                                              std::uint64_t items, std::uint64_t whole_items) {
  const auto [it, first] =
      noted_.try_emplace(node, Noted{false, make_dim(start), make_dim(end), items});
  if (first) return Note::First;
  Noted& n = it->second;
  if (n.refused) return Note::Refused;
  bool overlaps = true;
  for (std::size_t k = 0; k < start.size(); ++k)
    overlaps = overlaps && start[k] < n.end[k] && n.start[k] < end[k];
  n.items_asked = items > UINT64_MAX - n.items_asked ? UINT64_MAX : n.items_asked + items;
  n.start = make_dim(start);
  n.end = make_dim(end);
  return overlaps || n.items_asked > whole_items ? Note::Repeated : Note::Again;
}

void ReductionOutputs::refuse(std::uint64_t node) {
  if (const auto it = noted_.find(node); it != noted_.end()) it->second.refused = true;
}

std::uint64_t ReductionOutputs::items_asked(std::uint64_t node) const {
  const auto it = noted_.find(node);
  return it == noted_.end() ? 0 : it->second.items_asked;
}

bool ReductionOutputs::fits_in_memory(std::uint64_t bytes) const {
  return ledger_.fits(bytes);
}

ReductionOutputs::Entry& ReductionOutputs::add(std::uint64_t node,
                                               std::span<const std::uint64_t> order) {
  Entry& e = entries_[node].emplace_back(Entry{make_dim(order), AlignedBytes(128), nullptr});
  ++computed_;
  return e;
}

const std::byte* ReductionOutputs::keep(std::uint64_t node, std::span<const std::uint64_t> order,
                                        AlignedBytes bytes) {
  Entry& e = add(node, order);
  e.bytes = std::move(bytes);
  ledger_.take(storage::Holding::KeptOutputs, e.bytes.size());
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
  const auto it = bands_.find(node);
  if (it == bands_.end()) return {};
  const BandEntry& b = it->second;
  if (!same_order(b.order, order)) return {0, 0, nullptr, b.folded};
  return {b.first, b.rows, b.bytes.data(), b.folded};
}

AlignedBytes ReductionOutputs::take_band(std::uint64_t node) {
  const auto it = bands_.find(node);
  if (it == bands_.end()) return AlignedBytes(128);
  BandEntry& b = it->second;
  ledger_.give_back(storage::Holding::KeptOutputs, b.bytes.size());
  b.rows = 0;
  return std::move(b.bytes);
}

const std::byte* ReductionOutputs::keep_band(std::uint64_t node,
                                             std::span<const std::uint64_t> order,
                                             std::uint64_t first, std::uint64_t rows,
                                             std::uint64_t items, AlignedBytes bytes) {
  BandEntry& b = bands_.try_emplace(node, BandEntry{{}, 0, 0, 0, AlignedBytes(128)}).first->second;
  ledger_.give_back(storage::Holding::KeptOutputs, b.bytes.size());
  b.order = make_dim(order);
  b.first = first;
  b.rows = rows;
  b.folded = items > UINT64_MAX - b.folded ? UINT64_MAX : b.folded + items;
  b.bytes = std::move(bytes);
  ledger_.take(storage::Holding::KeptOutputs, b.bytes.size());
  return b.bytes.data();
}

void ReductionOutputs::write_band_through(std::uint64_t node,
                                          const storage::ArrayStorage& output) {
  const auto band = bands_.find(node);
  const auto shape = output.shape();
  if (band == bands_.end() || shape.empty() || band->second.rows == 0) return;
  const BandEntry& b = band->second;
  WrittenThrough& w = written_[node];
  if (w.failed) return;
  // From the second sweep on: a reader that sweeps the output once would
  // pay for a file it never reads.
  if (b.first == 0 && b.folded > try_product(shape).value_or(UINT64_MAX)) {
    w.order = b.order;
    w.rows = 0;
    w.started = true;
  }
  if (!w.started) return;
  if (b.first != w.rows || !same_order(w.order, b.order)) return;
  const std::uint64_t row_bytes = b.bytes.size() / b.rows;
  try {
    if (w.file == nullptr) w.file = std::make_shared<StageFile>();
    w.file->write(b.first * row_bytes, b.bytes.span());
  } catch (const Error&) {
    w = WrittenThrough{{}, nullptr, 0, false, true};
    return;
  }
  w.rows += b.rows;
  if (w.rows < shape[0]) return;
  keep(node, w.order.span(),
       std::make_shared<StagedRows>(std::move(w.file), shape, output.dtype(), output.spec()));
  written_.erase(node);
  ledger_.give_back(storage::Holding::KeptOutputs, b.bytes.size());
  bands_.erase(band);
}

ReductionOutputs::GrowingEntry* ReductionOutputs::growing_in(
    std::uint64_t node, std::span<const std::uint64_t> order) {
  const auto it = growing_.find(node);
  if (it == growing_.end()) return nullptr;
  const auto found = std::ranges::find_if(
      it->second, [&](const GrowingEntry& g) { return same_order(g.order, order); });
  return found == it->second.end() ? nullptr : &*found;
}

ReductionOutputs::Growing ReductionOutputs::find_growing(std::uint64_t node,
                                                         std::span<const std::uint64_t> order) {
  GrowingEntry* g = growing_in(node, order);
  if (g == nullptr) return {};
  return {g->bytes.data(), g->done};
}

ReductionOutputs::Growing ReductionOutputs::grow(std::uint64_t node,
                                                 std::span<const std::uint64_t> order,
                                                 std::uint64_t rows, AlignedBytes bytes) {
  if (growing_in(node, order) != nullptr) return {};
  GrowingEntry& g = growing_[node].emplace_back(
      GrowingEntry{make_dim(order), std::move(bytes), std::vector<std::uint8_t>(rows), rows});
  ledger_.take(storage::Holding::KeptOutputs, g.bytes.size());
  return {g.bytes.data(), g.done};
}

void ReductionOutputs::rows_folded(std::uint64_t node, std::span<const std::uint64_t> order,
                                   std::uint64_t first, std::uint64_t end) {
  GrowingEntry* g = growing_in(node, order);
  if (g == nullptr) return;
  for (std::uint64_t row = first; row < end && row < g->done.size(); ++row) {
    g->left -= g->done[row] == 0 ? 1 : 0;
    g->done[row] = 1;
  }
  if (g->left != 0) return;
  // Already on the ledger since it started growing.
  add(node, g->order.span()).bytes = std::move(g->bytes);
  std::vector<GrowingEntry>& all = growing_[node];
  all.erase(all.begin() + (g - all.data()));
  if (all.empty()) growing_.erase(node);
}

}  // namespace nuv::read
