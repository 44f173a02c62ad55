// Slice: a rectangular, optionally strided, sub-region of an array.
#pragma once

#include <vector>

#include <optional>

#include "nuv/ops/shape_ops/shape_view.hpp"
#include "nuv/storage/index_map.hpp"

namespace nuv::ops::shape_ops {

// One axis's slice as the caller gives it; negative bounds count from the end.
struct DimSlice {
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;
  std::int64_t step = 1;

  struct Resolved {
    std::uint64_t start, end, step;
  };
  // 0 <= start <= end <= length and step >= 1, or InvalidIndex.
  Resolved resolve(std::uint64_t length) const;
};

using SliceSpec = ArrayVec<DimSlice, NDIM_MAX>;

class Slice final : public ShapeView, public storage::IndexMapped {
 public:
  // One DimSlice per source axis. Throws InvalidIndex.
  Slice(ArrayStorageAny source, std::span<const DimSlice> slices);

  void read_data(Region region, std::span<std::byte> out, ReadContext& ctx) const override;
  // A unit-step slice only shifts positions; a stepped one remaps them.
  bool map_down(const storage::MappedBox& box, std::vector<storage::MappedBox>& out) const override;
  const storage::IndexMapped* as_index_mapped() const override { return this; }
  std::shared_ptr<const storage::ArrayStorage> with_operands(
      std::span<const ArrayStorageAny> operands) const override;

  // Per source axis, the bounds and step the slice resolved to.
  const ArrayVec<DimSlice::Resolved, NDIM_MAX>& resolved() const { return slices_; }
  bool unit_step() const { return unit_step_; }

 private:
  ArrayVec<DimSlice::Resolved, NDIM_MAX> slices_;
  bool unit_step_ = true;
};

}  // namespace nuv::ops::shape_ops
