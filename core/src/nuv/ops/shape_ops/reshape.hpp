// Reshape: the same elements in the same row-major order under a new shape.
#pragma once

#include <vector>

#include "nuv/ops/shape_ops/shape_view.hpp"
#include "nuv/storage/index_map.hpp"

namespace nuv::ops::shape_ops {

class Reshape final : public ShapeView, public storage::IndexMapped {
 public:
  // Throws TooManyDimensions for more than 8 axes and InvalidShapeOperation
  // when the element counts differ or overflow.
  Reshape(ArrayStorageAny source, std::span<const std::uint64_t> new_shape);

  void read_data(Region region, std::span<std::byte> out, ReadContext& ctx) const override;
  bool map_down(const storage::MappedBox& box, std::vector<storage::MappedBox>& out) const override;
  const storage::IndexMapped* as_index_mapped() const override { return this; }
  std::shared_ptr<const storage::ArrayStorage> with_operands(
      std::span<const ArrayStorageAny> operands) const override;
  std::optional<std::vector<ArrayStorageAny>> pulled_back(
      const ArrayStorageAny& over) const override;
  // Bands of whole leading-axis rows, each as long as one row of the
  // source's blocks: row-major order is the same on both sides.
  std::optional<storage::SourceCells> source_cells() const override;
  const ArrayStorageAny* reshaped_source() const override { return &source_; }
};

}  // namespace nuv::ops::shape_ops
