// Lookup, notes and the memory account of kept reduction outputs.
#include "nuv/read/reduction_outputs.hpp"

#include <algorithm>

#include "nuv/error.hpp"
#include "nuv/read/stage_file.hpp"
#include "nuv/util/checked.hpp"

namespace nuv::storage {

using read::StagedRows;
using read::StageFile;

// Stores reduction outputs per node and order, finished ones in entries_ and the current band of
// rows of unfinished ones in partial_. hold places or replaces a band, and it becomes a finished
// entry in one of two ways: rows_folded marks its last row, or write_band_through has put a whole
// sweep of bands into a file. Both ways end in add, after which find returns the output, either as
// plain bytes or as a storage to read from. Buffers in memory stay charged to the ledger as
// KeptOutputs, so each move between the maps must leave that account balanced.
ReductionOutputStore::Kept ReductionOutputStore::find(std::uint64_t node,
                                                      std::span<const std::uint64_t> order) const {
  const auto found = entries_.find(node);
  if (found == entries_.end()) return {};
  for (const Entry& e : found->second) {
    if (std::ranges::equal(e.order, order)) {
      return e.compressed ? Kept{nullptr, e.compressed.get()} : Kept{e.bytes.data(), nullptr};
    }
  }
  return {};
}

// Compares a request only with the one before it, while the item count runs over all of them. For
// an output of 100 items, two disjoint halves give First and then Again, since 100 is not above
// 100; a third half gives Repeated at 150.
ReductionOutputStore::Note ReductionOutputStore::note(std::uint64_t node, Region region,
                                                      std::uint64_t whole_items) {
  const DimDyn start = region_starts(region), end = region_ends(region);
  const std::uint64_t items = region_nitems(region);
  const auto [it, first] = noted_.try_emplace(node, Noted{false, start, end, items});
  if (first) return Note::First;
  Noted& n = it->second;
  // A refused node returns before the count and the last region are updated.
  if (n.refused) return Note::Refused;
  bool overlaps = true;
  for (std::size_t k = 0; k < start.size(); ++k)
    overlaps = overlaps && start[k] < n.end[k] && n.start[k] < end[k];
  n.items_asked = saturating_add(n.items_asked, items);
  n.start = start;
  n.end = end;
  return overlaps || n.items_asked > whole_items ? Note::Repeated : Note::Again;
}

// Does nothing for a node that note has not seen yet.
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

// Neither charges the ledger nor looks for an existing entry of the same order; both are left to
// the caller.
ReductionOutputStore::Entry& ReductionOutputStore::add(std::uint64_t node,
                                                       std::span<const std::uint64_t> order) {
  Entry& e = entries_[node].emplace_back(Entry{make_dim(order), AlignedBytes(128), nullptr});
  ++computed_;
  return e;
}

const std::byte* ReductionOutputStore::keep(std::uint64_t node,
                                            std::span<const std::uint64_t> order,
                                            AlignedBytes bytes) {
  Entry& e = add(node, order);
  e.bytes = std::move(bytes);
  ledger_.take(Holding::KeptOutputs, e.bytes.size());
  return e.bytes.data();
}

// Takes nothing from the ledger, unlike the overload for plain bytes.
const ArrayStorage* ReductionOutputStore::keep(std::uint64_t node,
                                               std::span<const std::uint64_t> order,
                                               std::shared_ptr<const ArrayStorage> compressed) {
  Entry& e = add(node, order);
  e.compressed = std::move(compressed);
  ++compressed_count_;
  return e.compressed.get();
}

ReductionOutputStore::PartialEntry* ReductionOutputStore::partial_of(
    std::uint64_t node, std::span<const std::uint64_t> order) {
  const auto it = partial_.find(node);
  if (it == partial_.end()) return nullptr;
  const auto p = std::ranges::find_if(
      it->second, [&](const PartialEntry& e) { return std::ranges::equal(e.order, order); });
  return p == it->second.end() ? nullptr : &*p;
}

// The entry must be an element of this node's own vector, as its index comes from its address. The
// reference dangles afterwards, and the ledger is left to the caller.
void ReductionOutputStore::drop_partial(std::uint64_t node, const PartialEntry& entry) {
  std::vector<PartialEntry>& all = partial_[node];
  all.erase(all.begin() + (&entry - all.data()));
  if (all.empty()) partial_.erase(node);
}

ReductionOutputStore::Partial ReductionOutputStore::find_partial(
    std::uint64_t node, std::span<const std::uint64_t> order) {
  PartialEntry* const p = partial_of(node, order);
  if (p == nullptr) return {};
  return {p->first, p->rows, p->bytes.data(), p->done, p->folded};
}

// The entry stays behind with no rows, so its folded count carries on into the next hold.
AlignedBytes ReductionOutputStore::take_partial(std::uint64_t node,
                                                std::span<const std::uint64_t> order) {
  PartialEntry* p = partial_of(node, order);
  if (p == nullptr) return AlignedBytes(128);
  ledger_.give_back(Holding::KeptOutputs, p->bytes.size());
  p->rows = 0;
  p->done.clear();
  return std::move(p->bytes);
}

ReductionOutputStore::Partial ReductionOutputStore::hold(std::uint64_t node,
                                                         std::span<const std::uint64_t> order,
                                                         std::uint64_t first, std::uint64_t rows,
                                                         std::uint64_t items, AlignedBytes bytes) {
  PartialEntry* const held = partial_of(node, order);
  PartialEntry& p = held != nullptr
                        ? *held
                        : partial_[node].emplace_back(PartialEntry{.order = make_dim(order)});
  // Zero for a new entry. After take_partial the moved-from buffer must report size zero too, or
  // its bytes would be given back twice.
  ledger_.give_back(Holding::KeptOutputs, p.bytes.size());
  p.first = first;
  p.rows = rows;
  p.folded = saturating_add(p.folded, items);
  p.bytes = std::move(bytes);
  // Non-zero items mean the band arrives fully folded; zero means its rows are still to be
  // reported through rows_folded.
  p.done.assign(rows, items != 0 ? 1 : 0);
  p.left = items != 0 ? 0 : rows;
  ledger_.take(Holding::KeptOutputs, p.bytes.size());
  return {p.first, p.rows, p.bytes.data(), p.done, p.folded};
}

void ReductionOutputStore::write_band_through(std::uint64_t node,
                                              std::span<const std::uint64_t> order,
                                              const ArrayStorage& output) {
  const auto shape = output.shape();
  const PartialEntry* const band = partial_of(node, order);
  if (band == nullptr || band->rows == 0 || shape.empty()) return;
  const PartialEntry& b = *band;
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
  // Bands must follow each other without a gap. One out of turn is skipped, and writing goes on
  // when the expected row comes or restarts at row 0.
  if (b.first != w.rows || !std::ranges::equal(w.order, b.order)) return;
  const std::uint64_t row_bytes = b.bytes.size() / b.rows;
  try {
    if (w.file == nullptr) w.file = std::make_shared<StageFile>();
    w.file->write(b.first * row_bytes, b.bytes.span());
  } catch (const Error&) {
    // The failed mark stays in written_, so later bands of this node do not try a file again.
    w = WrittenThrough{{}, nullptr, 0, false, true};
    return;
  }
  w.rows += b.rows;
  if (w.rows < shape[0]) return;
  keep(node, w.order.span(),
       std::make_shared<StagedRows>(std::move(w.file), shape, output.dtype(), output.spec()));
  written_.erase(node);
  // The size must be read before drop_partial destroys the band that b refers to.
  ledger_.give_back(Holding::KeptOutputs, b.bytes.size());
  drop_partial(node, b);
}

// Once no row is left, the band itself becomes the finished output, so it must have been held with
// all the output's rows.
void ReductionOutputStore::rows_folded(std::uint64_t node, std::span<const std::uint64_t> order,
                                       std::uint64_t first, std::uint64_t end) {
  PartialEntry* const at = partial_of(node, order);
  if (at == nullptr) return;
  PartialEntry& p = *at;
  for (std::uint64_t row = std::max(first, p.first); row < end && row < p.first + p.rows; ++row) {
    // Only a row not yet done lowers the count, so reporting rows twice is harmless. For a band of
    // rows 4 to 7, a report of 2 up to 6 marks rows 4 and 5 and leaves 2.
    p.left -= p.done[row - p.first] == 0 ? 1 : 0;
    p.done[row - p.first] = 1;
  }
  if (p.left != 0) return;
  // Already on the ledger since it was held.
  add(node, p.order.span()).bytes = std::move(p.bytes);
  drop_partial(node, p);
}

}  // namespace nuv::storage
