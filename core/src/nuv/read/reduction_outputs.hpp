// The reduction outputs one job keeps, and the notes of what each reduction
// was asked for, with the bytes they hold in memory counted against the
// job's budget.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "nuv/read/stage_file.hpp"
#include "nuv/shape/dimension.hpp"
#include "nuv/storage/read_context.hpp"
#include "nuv/util/aligned_vec.hpp"

namespace nuv::read {

class ReductionOutputs final : public storage::ReductionOutputStore {
 public:
  // `ledger`, the job's, outlives the store; what the store keeps in memory
  // is its account of kept outputs.
  explicit ReductionOutputs(storage::BudgetLedger& ledger) : ledger_(ledger) {}

  Kept find(std::uint64_t node, std::span<const std::uint64_t> order) const override;
  Note note(std::uint64_t node, std::span<const std::uint64_t> start,
            std::span<const std::uint64_t> end, std::uint64_t items,
            std::uint64_t whole_items) override;
  void refuse(std::uint64_t node) override;
  std::uint64_t items_asked(std::uint64_t node) const override;
  bool fits_in_memory(std::uint64_t bytes) const override;
  const std::byte* keep(std::uint64_t node, std::span<const std::uint64_t> order,
                        AlignedBytes bytes) override;
  const storage::ArrayStorage* keep(
      std::uint64_t node, std::span<const std::uint64_t> order,
      std::shared_ptr<const storage::ArrayStorage> compressed) override;

  Band find_band(std::uint64_t node, std::span<const std::uint64_t> order) const override;
  AlignedBytes take_band(std::uint64_t node) override;
  const std::byte* keep_band(std::uint64_t node, std::span<const std::uint64_t> order,
                             std::uint64_t first, std::uint64_t rows, std::uint64_t items,
                             AlignedBytes bytes) override;
  void write_band_through(std::uint64_t node, const storage::ArrayStorage& output) override;

  Growing find_growing(std::uint64_t node, std::span<const std::uint64_t> order) override;
  Growing grow(std::uint64_t node, std::span<const std::uint64_t> order, std::uint64_t rows,
               AlignedBytes bytes) override;
  void rows_folded(std::uint64_t node, std::span<const std::uint64_t> order, std::uint64_t first,
                   std::uint64_t end) override;

  // The bytes of outputs kept in memory.
  std::uint64_t held_bytes() const { return ledger_.held(storage::Holding::KeptOutputs); }
  // Whole outputs computed so far (into memory or a temporary), and how many
  // of them went to a temporary: how tests see that each ran once.
  std::uint64_t computed() const { return computed_; }
  std::uint64_t compressed_count() const { return compressed_count_; }

 private:
  struct Entry {
    DimDyn order;
    AlignedBytes bytes{128};
    std::shared_ptr<const storage::ArrayStorage> compressed;
  };
  struct Noted {
    bool refused;
    DimDyn start, end;          // the last request
    std::uint64_t items_asked;  // by every request so far, saturating
  };
  struct BandEntry {
    DimDyn order;
    std::uint64_t first, rows, folded;
    AlignedBytes bytes{128};
  };
  // The rows written through so far, under `order`; no file once one failed.
  struct WrittenThrough {
    DimDyn order;
    std::shared_ptr<StageFile> file;
    std::uint64_t rows = 0;
    bool started = false;
    bool failed = false;
  };
  struct GrowingEntry {
    DimDyn order;
    AlignedBytes bytes{128};
    std::vector<std::uint8_t> done;
    std::uint64_t left;  // rows not folded yet
  };
  Entry& add(std::uint64_t node, std::span<const std::uint64_t> order);
  GrowingEntry* growing_in(std::uint64_t node, std::span<const std::uint64_t> order);

  // By node: a chain with a reduction at every level asks for thousands.
  std::unordered_map<std::uint64_t, std::vector<Entry>> entries_;  // one per order asked
  std::unordered_map<std::uint64_t, Noted> noted_;
  std::unordered_map<std::uint64_t, BandEntry> bands_;
  std::unordered_map<std::uint64_t, WrittenThrough> written_;
  std::unordered_map<std::uint64_t, std::vector<GrowingEntry>> growing_;  // one per order asked
  storage::BudgetLedger& ledger_;
  std::uint64_t computed_ = 0;
  std::uint64_t compressed_count_ = 0;
};

}  // namespace nuv::read
