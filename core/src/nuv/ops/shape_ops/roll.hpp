// Roll: a cyclic shift of the elements along one axis.
#pragma once

#include <vector>

#include "nuv/ops/shape_ops/shape_view.hpp"
#include "nuv/storage/index_map.hpp"

namespace nuv::ops::shape_ops {

class Roll final : public ShapeView, public storage::IndexMapped {
 public:
  // Any shift; kept as its Euclidean remainder by the axis length. Throws
  // InvalidShapeOperation for an axis out of range.
  Roll(ArrayStorageAny source, std::int64_t shift, std::uint64_t axis);

  void read_data(Region region, std::span<std::byte> out, ReadContext& ctx) const override;
  bool map_down(const storage::MappedBox& box, std::vector<storage::MappedBox>& out) const override;
  const storage::IndexMapped* as_index_mapped() const override { return this; }
  std::shared_ptr<const storage::ArrayStorage> with_operands(
      std::span<const ArrayStorageAny> operands) const override;
  std::optional<std::vector<ArrayStorageAny>> pulled_back(
      const ArrayStorageAny& over) const override;

  std::uint64_t shift() const { return shift_; }

 private:
  std::size_t axis_;
  std::uint64_t shift_;
};

// The Euclidean remainder of `shift` by `length` (0 for length 0), for every
// 64-bit length.
std::uint64_t normalize_shift(std::int64_t shift, std::uint64_t length);

}  // namespace nuv::ops::shape_ops
