// Stack: arrays of one shape joined along a new axis.
#pragma once

#include <vector>

#include "nuv/ops/shape_ops/shape_view.hpp"
#include "nuv/storage/index_map.hpp"

namespace nuv::ops::shape_ops {

// Presents several arrays as one storage with an extra axis whose index selects the array. It
// keeps its own shape and layout, since ShapeView holds just one source. Element type and codec
// settings come from the first array, which the constructor guarantees to exist and to share its
// element type with the rest.
class Stack final : public storage::ArrayStorage, public storage::IndexMapped {
 public:
  // `axis`: position of the new axis, 0..=ndim. Throws InvalidShapeOperation,
  // UnsupportedDtype or TooManyDimensions.
  Stack(std::vector<ArrayStorageAny> arrays, std::uint64_t axis);

  void read_data(Region region, std::span<std::byte> out, ReadContext& ctx) const override;
  bool map_down(const storage::MappedBox& box, std::vector<storage::MappedBox>& out) const override;
  const storage::IndexMapped* as_index_mapped() const override { return this; }
  std::vector<const ArrayStorageAny*> operands() const override;
  std::shared_ptr<const storage::ArrayStorage> with_operands(
      std::span<const ArrayStorageAny> operands) const override;
  std::optional<std::vector<ArrayStorageAny>> pulled_back(
      const ArrayStorageAny& over) const override;
  std::span<const std::uint64_t> shape() const override { return shape_.span(); }
  const Dtype& dtype() const override { return arrays_.front().dtype(); }
  // The layout pointer refers to this object's own member, so it must not be used after the Stack
  // is gone.
  storage::ArraySpec spec() const override { return {arrays_.front().spec().codec_spec, &layout_}; }

 private:
  std::vector<ArrayStorageAny> arrays_;
  std::size_t axis_;
  DimDyn shape_;
  BlockLayout layout_;
};

}  // namespace nuv::ops::shape_ops
