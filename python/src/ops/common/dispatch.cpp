// Two Python operands, converted and broadcast together by the NumPy rule.
#include "ops/common/dispatch.hpp"

#include "nuv/ops/shape_ops/broadcast.hpp"

namespace nuv::py {

namespace {
std::span<const std::uint64_t> operand_shape(const Operand& operand) {
  if (const nuv::Array* array = operand.array()) return array->shape();
  return operand.scalar()->shape.span();
}

// Scalars take the common shape; arrays get an InsertAxis and a Broadcast
// view. Incompatible shapes throw the library's InvalidShapeOperation error
// (RuntimeError "operands could not be broadcast together" in Python).
Operand broadcast_operand(Operand operand, std::span<const std::uint64_t> target) {
  if (ScalarOperand* scalar = operand.scalar()) {
    scalar->shape = DimDyn(target);
    return operand;
  }
  return Operand(nuv::Array(ops::shape_ops::broadcast_operand(operand.array()->storage(), target)));
}

}  // namespace

std::array<Operand, 2> broadcast_pair(PyObject* a, PyObject* b) {
  Operand first = Operand::from_any_impl(a, false);
  Operand second = Operand::from_any_impl(b, false);
  const DimDyn common =
      ops::shape_ops::broadcast_shapes(operand_shape(first), operand_shape(second));
  return {broadcast_operand(std::move(first), common.span()),
          broadcast_operand(std::move(second), common.span())};
}

}  // namespace nuv::py
