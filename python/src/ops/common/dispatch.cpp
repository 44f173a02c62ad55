// Two Python operands, converted and broadcast together by the NumPy rule.
#include "ops/common/dispatch.hpp"

#include <fmt/format.h>

#include "nuv/ops/shape_ops/broadcast.hpp"
#include "util/axis.hpp"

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
  DimDyn common;
  try {
    common = ops::shape_ops::broadcast_shapes(operand_shape(first), operand_shape(second));
  } catch (Error& e) {
    e.add_note(fmt::format("The operands have shapes {} and {}.",
                           shape_tuple_text(operand_shape(first)),
                           shape_tuple_text(operand_shape(second))));
    throw;
  }
  return {broadcast_operand(std::move(first), common.span()),
          broadcast_operand(std::move(second), common.span())};
}

}  // namespace nuv::py
