// Concatenate: arrays joined along an existing axis.
#pragma once

#include <vector>

#include "nuv/ops/shape_ops/shape_view.hpp"
#include "nuv/storage/index_map.hpp"

namespace nuv::ops::shape_ops {

class Concatenate final : public storage::ArrayStorage, public storage::IndexMapped {
 public:
  // Throws InvalidShapeOperation or UnsupportedDtype at the first bad input.
  Concatenate(std::vector<ArrayStorageAny> arrays, std::uint64_t axis);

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
  // The first input's codec settings with the join's own layout.
  storage::ArraySpec spec() const override { return {arrays_.front().spec().codec_spec, &layout_}; }

 private:
  std::vector<ArrayStorageAny> arrays_;
  std::vector<std::uint64_t> axis_ends_;  // entry i: where input i ends on the joined axis
  std::size_t axis_;
  DimDyn shape_;
  BlockLayout layout_;
};

}  // namespace nuv::ops::shape_ops
