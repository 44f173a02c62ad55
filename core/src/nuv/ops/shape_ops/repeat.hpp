// Repeat: each element along one axis repeated `repeats` times in place.
#pragma once

#include "nuv/ops/shape_ops/shape_view.hpp"

namespace nuv::ops::shape_ops {

class Repeat final : public ShapeView {
 public:
  // Throws InvalidShapeOperation (8 axes, axis out of range, overflow).
  Repeat(ArrayStorageAny source, std::uint64_t repeats, std::uint64_t axis);

  void read_data(Region region, std::span<std::byte> out, ReadContext& ctx) const override;

 private:
  std::size_t axis_;
  std::uint64_t repeats_;
};

}  // namespace nuv::ops::shape_ops
