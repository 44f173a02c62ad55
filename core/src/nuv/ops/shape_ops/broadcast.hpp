// Broadcast: length-1 axes enlarged by repetition; and the NumPy rule that
// brings the operands of a two-operand operation to one shape.
#pragma once

#include <vector>

#include <memory>

#include "nuv/ops/shape_ops/shape_view.hpp"
#include "nuv/storage/index_map.hpp"

namespace nuv::ops::shape_ops {

class Broadcast final : public ShapeView, public storage::IndexMapped {
 public:
  // Same number of axes; each extent equal to the source's or enlarged from 1.
  // Throws InvalidShapeOperation.
  Broadcast(ArrayStorageAny source, std::span<const std::uint64_t> new_shape);

  void read_data(Region region, std::span<std::byte> out, ReadContext& ctx) const override;
  bool map_down(const storage::MappedBox& box, std::vector<storage::MappedBox>& out) const override;
  const storage::IndexMapped* as_index_mapped() const override { return this; }
  std::shared_ptr<const storage::ArrayStorage> with_operands(
      std::span<const ArrayStorageAny> operands) const override;
  storage::AxisFlags repeated_axes() const override;
  storage::ArraySpec spec() const override {
    return {own_codec_ ? own_codec_.get() : source_.spec().codec_spec, &layout_};
  }

  bool identity() const { return identity_; }
  const ArrayStorageAny* passes_reads_to() const override { return identity_ ? &source_ : nullptr; }

 private:
  ArrayVec<bool, NDIM_MAX> broadcast_axes_;
  bool identity_ = true;
  // The block and read sizes of the view's own shape, for a source of one
  // element: that source's describe a block of one item.
  std::unique_ptr<storage::CodecSpec> own_codec_;
};

// The common shape of two shapes by the NumPy rule (aligned at the last axis,
// each pair equal or one of them 1). Throws InvalidShapeOperation "operands
// could not be broadcast together".
DimDyn broadcast_shapes(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b);

// An array operand brought to `target`: missing leading axes inserted, then a
// Broadcast view. An operand of that shape already is returned as it is: the
// two views would forward every read unchanged, and a chain of operations
// would hold two nodes more per step, and its reads a copy of each step
// without them.
ArrayStorageAny broadcast_operand(ArrayStorageAny source, std::span<const std::uint64_t> target);

}  // namespace nuv::ops::shape_ops
