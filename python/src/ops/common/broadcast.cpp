// Operand broadcasting over the core's NumPy rule and views.
#include "ops/common/broadcast.hpp"

#include "nuv/ops/shape_ops/broadcast.hpp"

namespace nuv::py {

namespace {
// Brings two converted operands to their common NumPy shape, so that (3, 1) and (4) both become
// (3, 4). The common shape is worked out first, while both operands are still intact, and each is
// then moved through the single-operand step.
std::span<const std::uint64_t> operand_shape(const Operand& operand) {
  if (const nuv::Array* array = operand.array()) return array->shape();
  return operand.scalar()->shape.span();
}
}  // namespace

Operand broadcast_operand(Operand operand, std::span<const std::uint64_t> target) {
  if (ScalarOperand* scalar = operand.scalar()) {
    // One value serves every element, so only the shape changes.
    scalar->shape = DimDyn(target);
    return operand;
  }
  return Operand(nuv::Array(ops::shape_ops::broadcast_operand(operand.array()->storage(), target)));
}

std::pair<Operand, Operand> broadcast_operands(Operand a, Operand b) {
  const DimDyn common = ops::shape_ops::broadcast_shapes(operand_shape(a), operand_shape(b));
  Operand first = broadcast_operand(std::move(a), common.span());
  Operand second = broadcast_operand(std::move(b), common.span());
  return {std::move(first), std::move(second)};
}

}  // namespace nuv::py
