// Two Python operands, converted and broadcast together.
#include "ops/common/dispatch.hpp"

#include "ops/common/broadcast.hpp"
#include "ops/common/operand.hpp"

namespace nuv::py {

std::array<Operand, 2> broadcast_pair(PyObject* a, PyObject* b) {
  Operand first = Operand::from_any_impl(a, false);
  Operand second = Operand::from_any_impl(b, false);
  auto [x, y] = broadcast_operands(std::move(first), std::move(second));
  return {std::move(x), std::move(y)};
}

}  // namespace nuv::py
