// Compressed leaves: an array cut into a grid of equal blocks, each encoded on
// its own; a read decodes only the blocks it overlaps.
#pragma once

#include "nuv/storage/block.hpp"
#include "nuv/storage/core.hpp"

namespace nuv::storage {

class ArrayBlockTableStorageBase : public ArrayStorage {
 public:
  // `params` carries the block shape that cut the table.
  ArrayBlockTableStorageBase(BlockTable table, DimDyn shape, const ArrayParams& params);

  void read_data(Region region, std::span<std::byte> out, ReadContext& ctx) const override;
  std::span<const std::uint64_t> shape() const override { return shape_.span(); }
  const Dtype& dtype() const override { return table_.dtype(); }
  ArraySpec spec() const override { return spec_.spec(); }
  const ArrayBlockTableStorageBase* as_compact() const override { return this; }

  const BlockTable& table() const { return table_; }
  const DimDyn& block_grid() const { return block_grid_; }

 private:
  BlockTable table_;
  ArraySpecOwned spec_;
  DimDyn shape_;
  DimDyn block_grid_;
};

// Blocks held in memory (compaction, archives read into memory).
class Compact final : public ArrayBlockTableStorageBase {
 public:
  using ArrayBlockTableStorageBase::ArrayBlockTableStorageBase;
};

}  // namespace nuv::storage
