// Lookup, notes and the memory account of kept reduction outputs.
#include "nuv/read/reduction_outputs.hpp"

#include <algorithm>

#include "nuv/error.hpp"
#include "nuv/read/stage_file.hpp"
#include "nuv/util/checked.hpp"

namespace nuv::storage {

using read::StageFile;
using read::StagedRows;

namespace {

bool same_order(const DimDyn& a, std::span<const std::uint64_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

ReductionOutputStore::Kept ReductionOutputStore::find(std::uint64_t node,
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

ReductionOutputStore::Note ReductionOutputStore::note(std::uint64_t node,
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

void ReductionOutputStore::refuse(std::uint64_t node) {
  if (const auto it = noted_.find(node); it != noted_.end()) it->second.refused = true;
}

std::uint64_t ReductionOutputStore::items_asked(std::uint64_t node) const {
  const auto it = noted_.find(node);
  return it == noted_.end() ? 0 : it->second.items_asked;
}

bool ReductionOutputStore::fits_in_memory(std::uint64_t bytes) const {
  return ledger_.fits(bytes);
}

ReductionOutputStore::Entry& ReductionOutputStore::add(std::uint64_t node,
                                               std::span<const std::uint64_t> order) {
  Entry& e = entries_[node].emplace_back(Entry{make_dim(order), AlignedBytes(128), nullptr});
  ++computed_;
  return e;
}

const std::byte* ReductionOutputStore::keep(std::uint64_t node, std::span<const std::uint64_t> order,
                                        AlignedBytes bytes) {
  Entry& e = add(node, order);
  e.bytes = std::move(bytes);
  ledger_.take(Holding::KeptOutputs, e.bytes.size());
  return e.bytes.data();
}

const ArrayStorage* ReductionOutputStore::keep(
    std::uint64_t node, std::span<const std::uint64_t> order,
    std::shared_ptr<const ArrayStorage> compressed) {
  Entry& e = add(node, order);
  e.compressed = std::move(compressed);
  ++compressed_count_;
  return e.compressed.get();
}

ReductionOutputStore::Band ReductionOutputStore::find_band(std::uint64_t node,
                                                   std::span<const std::uint64_t> order) const {
  const auto it = bands_.find(node);
  if (it == bands_.end()) return {};
  const BandEntry& b = it->second;
  if (!same_order(b.order, order)) return {0, 0, nullptr, b.folded};
  return {b.first, b.rows, b.bytes.data(), b.folded};
}

AlignedBytes ReductionOutputStore::take_band(std::uint64_t node) {
  const auto it = bands_.find(node);
  if (it == bands_.end()) return AlignedBytes(128);
  BandEntry& b = it->second;
  ledger_.give_back(Holding::KeptOutputs, b.bytes.size());
  b.rows = 0;
  return std::move(b.bytes);
}

const std::byte* ReductionOutputStore::keep_band(std::uint64_t node,
                                             std::span<const std::uint64_t> order,
                                             std::uint64_t first, std::uint64_t rows,
                                             std::uint64_t items, AlignedBytes bytes) {
  BandEntry& b = bands_.try_emplace(node, BandEntry{{}, 0, 0, 0, AlignedBytes(128)}).first->second;
  ledger_.give_back(Holding::KeptOutputs, b.bytes.size());
  b.order = make_dim(order);
  b.first = first;
  b.rows = rows;
  b.folded = items > UINT64_MAX - b.folded ? UINT64_MAX : b.folded + items;
  b.bytes = std::move(bytes);
  ledger_.take(Holding::KeptOutputs, b.bytes.size());
  return b.bytes.data();
}

void ReductionOutputStore::write_band_through(std::uint64_t node,
                                          const ArrayStorage& output) {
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
  ledger_.give_back(Holding::KeptOutputs, b.bytes.size());
  bands_.erase(band);
}

ReductionOutputStore::Growing ReductionOutputStore::find_growing(std::uint64_t node,
                                                         std::span<const std::uint64_t> order) {
  const auto it = growing_.find(node);
  if (it == growing_.end() || !same_order(it->second.order, order)) return {};
  return {it->second.bytes.data(), it->second.done};
}

ReductionOutputStore::Growing ReductionOutputStore::grow(std::uint64_t node,
                                                 std::span<const std::uint64_t> order,
                                                 std::uint64_t rows, AlignedBytes bytes) {
  const auto [it, fresh] = growing_.try_emplace(
      node, GrowingEntry{make_dim(order), std::move(bytes), std::vector<std::uint8_t>(rows), rows});
  if (!fresh) return {};
  ledger_.take(Holding::KeptOutputs, it->second.bytes.size());
  return {it->second.bytes.data(), it->second.done};
}

void ReductionOutputStore::rows_folded(std::uint64_t node, std::uint64_t first, std::uint64_t end) {
  const auto it = growing_.find(node);
  if (it == growing_.end()) return;
  GrowingEntry& g = it->second;
  for (std::uint64_t row = first; row < end && row < g.done.size(); ++row) {
    g.left -= g.done[row] == 0 ? 1 : 0;
    g.done[row] = 1;
  }
  if (g.left != 0) return;
  // Already on the ledger since it started growing.
  add(node, g.order.span()).bytes = std::move(g.bytes);
  growing_.erase(it);
}

}  // namespace nuv::storage
