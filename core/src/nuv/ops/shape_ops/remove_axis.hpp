// RemoveAxis: a view without some length-1 axes; reads pass straight through.
#pragma once

#include <vector>

#include "nuv/ops/shape_ops/shape_view.hpp"
#include "nuv/storage/index_map.hpp"

namespace nuv::ops::shape_ops {

class RemoveAxis final : public ShapeView, public storage::IndexMapped {
 public:
  // `axes`: source axes of extent 1, any order, no repeats. Throws
  // InvalidShapeOperation at the first bad entry.
  RemoveAxis(ArrayStorageAny source, std::span<const std::uint64_t> axes);

  void read_data(Region region, std::span<std::byte> out, ReadContext& ctx) const override;
  bool map_down(const storage::MappedBox& box, std::vector<storage::MappedBox>& out) const override;
  const storage::IndexMapped* as_index_mapped() const override { return this; }
  std::shared_ptr<const storage::ArrayStorage> with_operands(
      std::span<const ArrayStorageAny> operands) const override;
  std::optional<std::vector<ArrayStorageAny>> pulled_back(
      const ArrayStorageAny& over) const override;

  // Entry j: the source axis shown as output axis j.
  const AxisMap& axis_map() const { return axis_map_; }

 private:
  AxisMap axis_map_;
};

}  // namespace nuv::ops::shape_ops
