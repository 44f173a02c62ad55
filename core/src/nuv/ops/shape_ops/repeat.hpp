// Repeat: each element along one axis repeated `repeats` times in place.
#pragma once

#include <vector>

#include "nuv/ops/shape_ops/shape_view.hpp"
#include "nuv/storage/index_map.hpp"

namespace nuv::ops::shape_ops {

class Repeat final : public ShapeView, public storage::IndexMapped {
 public:
  // Throws InvalidShapeOperation (8 axes, axis out of range, overflow).
  Repeat(ArrayStorageAny source, std::uint64_t repeats, std::uint64_t axis);

  void read_data(Region region, std::span<std::byte> out, ReadContext& ctx) const override;
  bool map_down(const storage::MappedBox& box, std::vector<storage::MappedBox>& out) const override;
  const storage::IndexMapped* as_index_mapped() const override { return this; }
  std::shared_ptr<const storage::ArrayStorage> with_operands(
      std::span<const ArrayStorageAny> operands) const override;

 private:
  std::size_t axis_;
  std::uint64_t repeats_;
};

}  // namespace nuv::ops::shape_ops
