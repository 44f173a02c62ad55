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
  // Rows of the output contiguous: the mirrored source written back to front
  // straight into place.
  bool read_data_strided(Region region, std::byte* out, std::span<const std::uint64_t> out_strides,
                         ReadContext& ctx) const override;
  // Over a compressed source: its blocks in its own order, each decoded once.
  bool read_in_one_pass(Region region, std::span<std::byte> out, ReadContext& ctx) const override;
  bool map_down(const storage::MappedBox& box, std::vector<storage::MappedBox>& out) const override;
  const storage::IndexMapped* as_index_mapped() const override { return this; }
  std::shared_ptr<const storage::ArrayStorage> with_operands(
      std::span<const ArrayStorageAny> operands) const override;
  std::optional<std::vector<ArrayStorageAny>> pulled_back(
      const ArrayStorageAny& over) const override;

  // Ascending.
  const AxisMap& axes() const { return axes_; }

 private:
  // A non-empty region, checked, written at `out` with `out_strides`.
  void read_mirrored(Region region, std::byte* out, std::span<const std::uint64_t> out_strides,
                     ReadContext& ctx) const;

  AxisMap axes_;
  ArrayVec<bool, NDIM_MAX> reversed_;
};

}  // namespace nuv::ops::shape_ops
