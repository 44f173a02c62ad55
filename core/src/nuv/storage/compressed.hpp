// Compressed leaves: an array cut into a grid of equal blocks, each encoded on
// its own; a read decodes only the blocks it overlaps.
#pragma once

#include "nuv/shape/iter/block.hpp"
#include "nuv/storage/block.hpp"
#include "nuv/storage/core.hpp"

namespace nuv::storage {

// The number of blocks of a grid; a grid of 2^63 blocks or more (or one whose
// count overflows) is refused with InvalidArgument, since block numbers and
// their walks are 64-bit with signed counts.
std::uint64_t block_count(std::span<const std::uint64_t> grid);

class ArrayBlockTableStorageBase : public ArrayStorage {
 public:
  // `params` carries the block shape that cut the table; it is tuned and
  // frozen into the node's spec (its errors pass through).
  ArrayBlockTableStorageBase(BlockTable table, DimDyn shape, const ArrayParams& params);
  // With the ArraySpecOwned already frozen, for callers that hold completed parameters:
  // tuning those again could pick other blocks than the ones that cut the
  // table. Contract: it has one block extent per axis, each at least 1.
  ArrayBlockTableStorageBase(BlockTable table, DimDyn shape, ArraySpecOwned spec);

  // A request for exactly one whole block decodes straight into `out`; any
  // other decodes each overlapping block once into one pooled scratch buffer.
  void read_data(Region region, std::span<std::byte> out, ReadContext& ctx) const override;
  // Copies out of the decoded blocks with the caller's strides (a transposed
  // view writes its output this way without a buffer in between).
  bool read_data_strided(Region region, std::byte* out, std::span<const std::uint64_t> out_strides,
                         ReadContext& ctx) const override;
  std::span<const std::uint64_t> shape() const override { return shape_.span(); }
  const Dtype& dtype() const override { return table_.dtype(); }
  ArraySpec spec() const override { return spec_.spec(); }
  const ArrayBlockTableStorageBase* as_compact() const override { return this; }

  const BlockTable& table() const { return table_; }
  const DimDyn& block_grid() const { return block_grid_; }
  // Row-major block number of a grid position.
  std::uint64_t block_number(std::span<const std::uint64_t> position) const;

 protected:
  // The same blocks; `read_again` keeps a block read whole decoded as well.
  ArrayBlockTableStorageBase(const ArrayBlockTableStorageBase& blocks, bool read_again)
      : ArrayBlockTableStorageBase(blocks) {
    read_again_ = read_again;
  }

 private:
  // The block walk of a checked region of rank 1 or more; `row_major` says
  // the strides are the region's own row-major ones, so whole blocks that
  // form one run of the output may be decoded in place.
  void read_blocks(Region region, std::byte* out, std::span<const std::uint64_t> out_strides,
                   bool row_major, ReadContext& ctx) const;

  // Reads the walk's current box of raw block `number` into `dst` with one
  // run per row; false (nothing read) where that would not pay.
  bool read_raw_box(std::uint64_t number, const BlockOverlapWalk& walk, std::byte* dst,
                    std::span<const std::uint64_t> out_strides) const;
  static constexpr std::uint64_t kMinRawRunBytes = 512;

  BlockTable table_;
  ArraySpecOwned spec_;
  DimDyn shape_;
  DimDyn block_grid_;
  // Derived once from the block shape: the walk reads them for every request.
  DimDyn block_extents_;
  DimDyn grid_strides_;
  DimDyn block_strides_;
  std::uint64_t block_bytes_;
  bool read_again_ = false;
};

// Blocks held in memory (compaction, archives read into memory).
class Compact final : public ArrayBlockTableStorageBase {
 public:
  using ArrayBlockTableStorageBase::ArrayBlockTableStorageBase;
};

// Blocks in memory that the readers of a job come back to (a reduction's
// kept output, which a broadcast reads once per step of the walk around
// it): a block read whole goes through the decoded-block cache too, which a
// one-pass read of a leaf would only churn.
class CompactReadAgain final : public ArrayBlockTableStorageBase {
 public:
  explicit CompactReadAgain(const ArrayBlockTableStorageBase& blocks)
      : ArrayBlockTableStorageBase(blocks, true) {}
};

// Blocks inside a read-only memory map of an archive file; the table's owner
// is the map, which goes with the last node that shares it.
class CompactMmap final : public ArrayBlockTableStorageBase {
 public:
  using ArrayBlockTableStorageBase::ArrayBlockTableStorageBase;
};

}  // namespace nuv::storage
