// The whole outputs of the reductions in a tree, kept for one job. A
// reduction broadcast into a larger tree is asked for the same regions once
// per chunk of that tree; folding its input again for each of them made such
// trees quadratic. Each output is computed once and kept: in memory while the
// outputs of the job fit the memory budget, otherwise as a compressed
// temporary that the rest of the tree reads like any compressed array.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "nuv/read/budget.hpp"
#include "nuv/shape/dimension.hpp"
#include "nuv/util/aligned_vec.hpp"

namespace nuv::storage {
class ArrayStorage;
}

namespace nuv::read {

class ReductionOutputs {
 public:
  // Outputs up to this size are kept once asked for twice, whatever the
  // requests. A larger one read in parts that never come back (a reduction
  // at the root of a chunked read) streams as it always did; it is kept only
  // once a request comes back to what was asked for before.
  static constexpr std::uint64_t kSmallOutputBytes = std::uint64_t{16} << 20;

  // A process-wide identity for a reduction node, never reused.
  static std::uint64_t new_node_id();

  // One output as it is kept: exactly one of the two is set.
  struct Kept {
    const std::byte* bytes = nullptr;
    const storage::ArrayStorage* compressed = nullptr;
  };
  // The output of `node` folded in `order` (an order that reads of other
  // regions share; empty for the plain row-major one), or nothing.
  Kept find(std::uint64_t node, std::span<const std::uint64_t> order) const;

  // How a node was asked for its output before. A node asked once for a
  // slice is not worth computing whole; one asked again for what it was asked
  // before (or for more than its output holds, all requests together) reads
  // parts of it again; one whose whole output could not be computed is not
  // tried again.
  enum class Note { First, Again, Repeated, Refused };
  // Notes a request of `node` for the box [start, end), of `items` elements,
  // out of an output of `whole_items`, and says how it stands.
  Note note(std::uint64_t node, std::span<const std::uint64_t> start,
            std::span<const std::uint64_t> end, std::uint64_t items, std::uint64_t whole_items);
  void refuse(std::uint64_t node);
  // The elements all requests of `node` asked for so far, saturating.
  std::uint64_t items_asked(std::uint64_t node) const;

  // Whether a fold holding `bytes` (output and state) fits beside the outputs
  // kept in memory.
  bool fits_in_memory(std::uint64_t bytes) const;
  const std::byte* keep(std::uint64_t node, std::span<const std::uint64_t> order,
                        AlignedBytes bytes);
  const storage::ArrayStorage* keep(std::uint64_t node, std::span<const std::uint64_t> order,
                                    std::shared_ptr<const storage::ArrayStorage> compressed);
  // Forgets every output and note; the counts stay.
  void clear() noexcept;

  // The bytes of outputs kept in memory.
  std::uint64_t held_bytes() const { return held_bytes_; }
  // Whole outputs computed so far (into memory or a temporary), and how many
  // of them went to a temporary: how tests see that each ran once.
  std::uint64_t computed() const { return computed_; }
  std::uint64_t compressed_count() const { return compressed_count_; }

  std::uint64_t memory_budget() const { return budget_; }
  // A smaller budget, for tests that show the compressed path on small arrays.
  void set_memory_budget(std::uint64_t bytes) { budget_ = bytes; }

 private:
  struct Entry {
    std::uint64_t node;
    DimDyn order;
    AlignedBytes bytes{128};
    std::shared_ptr<const storage::ArrayStorage> compressed;
  };
  struct Noted {
    std::uint64_t node;
    bool refused;
    DimDyn start, end;          // the last request
    std::uint64_t items_asked;  // by every request so far, saturating
  };
  Entry& add(std::uint64_t node, std::span<const std::uint64_t> order);

  std::vector<Entry> entries_;
  std::vector<Noted> noted_;
  std::uint64_t held_bytes_ = 0;
  std::uint64_t budget_ = kMemoryBudget;
  std::uint64_t computed_ = 0;
  std::uint64_t compressed_count_ = 0;
};

}  // namespace nuv::read
