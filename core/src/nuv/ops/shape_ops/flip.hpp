// Flip: the order of elements reversed along a set of axes.
#pragma once

#include <vector>

#include "nuv/ops/shape_ops/shape_view.hpp"
#include "nuv/storage/index_map.hpp"

namespace nuv::ops::shape_ops {

class Flip final : public ShapeView, public storage::IndexMapped {
 public:
  // Axes in any order, no repeats. Throws InvalidShapeOperation.
  Flip(ArrayStorageAny source, std::span<const std::uint64_t> axes);

  void read_data(Region region, std::span<std::byte> out, ReadContext& ctx) const override;
  bool map_down(const storage::MappedBox& box, std::vector<storage::MappedBox>& out) const override;

  // Ascending.
  const AxisMap& axes() const { return axes_; }

 private:
  AxisMap axes_;
  ArrayVec<bool, NDIM_MAX> reversed_;
};

}  // namespace nuv::ops::shape_ops
