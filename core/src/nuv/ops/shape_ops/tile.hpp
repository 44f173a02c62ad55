// Tile: the whole sequence along one axis repeated `repeats` times.
#pragma once

#include "nuv/ops/shape_ops/shape_view.hpp"

namespace nuv::ops::shape_ops {

class Tile final : public ShapeView {
 public:
  // Throws InvalidShapeOperation (8 axes, axis out of range, overflow).
  Tile(ArrayStorageAny source, std::uint64_t repeats, std::uint64_t axis);

  void read_data(Region region, std::span<std::byte> out, ReadContext& ctx) const override;

 private:
  std::size_t axis_;
};

}  // namespace nuv::ops::shape_ops
