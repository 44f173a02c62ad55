// Binary operations from Python values to a new Array.
#include "ops/common/dispatch.hpp"

#include "array.hpp"
#include "ops/common/broadcast.hpp"
#include "ops/common/operand.hpp"

namespace nuv::py {

Ref dispatch_binary(const ops::common::OpDescriptor<2>& table, PyObject* a, PyObject* b) {
  Operand first = Operand::from_any_impl(a, false);
  Operand second = Operand::from_any_impl(b, false);
  auto [x, y] = broadcast_operands(std::move(first), std::move(second));
  std::array<Operand, 2> operands{std::move(x), std::move(y)};
  return wrap_array(
      nuv::Array(ops::common::dispatch_args(table, std::move(operands), ops::common::NoExtra{})));
}

}  // namespace nuv::py
