// InsertAxis: a view with new length-1 axes; reads pass straight through.
#pragma once

#include <vector>

#include "nuv/ops/shape_ops/shape_view.hpp"
#include "nuv/storage/index_map.hpp"

namespace nuv::ops::shape_ops {

class InsertAxis final : public ShapeView, public storage::IndexMapped {
 public:
  // Each gap g (0..=ndim, any order, repeats allowed) adds one axis before
  // source axis g. Throws TooManyDimensions or InvalidShapeOperation.
  InsertAxis(ArrayStorageAny source, std::span<const std::uint64_t> gaps);
  InsertAxis(ArrayStorageAny source, std::uint64_t gap)
      : InsertAxis(std::move(source), std::span<const std::uint64_t>(&gap, 1)) {}

  void read_data(Region region, std::span<std::byte> out, ReadContext& ctx) const override;
  bool map_down(const storage::MappedBox& box, std::vector<storage::MappedBox>& out) const override;
  const storage::IndexMapped* as_index_mapped() const override { return this; }
  std::shared_ptr<const storage::ArrayStorage> with_operands(
      std::span<const ArrayStorageAny> operands) const override;
  std::optional<std::vector<ArrayStorageAny>> pulled_back(
      const ArrayStorageAny& over) const override;
  storage::AxisFlags repeated_axes() const override;

  // Entry k: the output axis that source axis k became.
  const AxisMap& axis_map() const { return axis_map_; }
  const ArrayStorageAny* passes_reads_to() const override {
    return axis_map_.size() == shape_.size() ? &source_ : nullptr;
  }

 private:
  AxisMap axis_map_;
};

}  // namespace nuv::ops::shape_ops
