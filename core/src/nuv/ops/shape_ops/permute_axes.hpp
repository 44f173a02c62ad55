// PermuteAxes: the generalized transpose; output axis i shows source axis axes[i].
#pragma once

#include <vector>

#include "nuv/ops/shape_ops/shape_view.hpp"
#include "nuv/storage/index_map.hpp"

namespace nuv::ops::shape_ops {

class PermuteAxes final : public ShapeView, public storage::IndexMapped {
 public:
  // `axes` a permutation of 0..ndim-1. Throws InvalidShapeOperation.
  PermuteAxes(ArrayStorageAny source, std::span<const std::uint64_t> axes);

  // Reads straight into `out` when the source can write a strided layout,
  // else through one buffer and a transposing copy.
  void read_data(Region region, std::span<std::byte> out, ReadContext& ctx) const override;
  bool map_down(const storage::MappedBox& box, std::vector<storage::MappedBox>& out) const override;
  const storage::IndexMapped* as_index_mapped() const override { return this; }
  std::shared_ptr<const storage::ArrayStorage> with_operands(
      std::span<const ArrayStorageAny> operands) const override;
  std::optional<std::vector<ArrayStorageAny>> pulled_back(
      const ArrayStorageAny& over) const override;
  bool read_data_strided(Region region, std::byte* out, std::span<const std::uint64_t> out_strides,
                         ReadContext& ctx) const override;

  // The source's blocks, seen through the permutation.
  std::optional<storage::SourceCells> source_cells() const override;

  const AxisMap& axes() const { return axes_; }
  const AxisMap& inverse_axes() const { return inverse_axes_; }

 private:
  AxisMap axes_;
  AxisMap inverse_axes_;
};

}  // namespace nuv::ops::shape_ops
