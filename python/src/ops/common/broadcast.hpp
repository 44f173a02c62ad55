// Operand broadcasting: the two operands of an element-wise operation brought
// to one shape by the NumPy rule.
#pragma once

#include <span>
#include <utility>

#include "ops/common/operand.hpp"

namespace nuv::py {

// Scalars take the common shape; arrays get an InsertAxis and a Broadcast
// view. Incompatible shapes throw the library's InvalidShapeOperation error
// (RuntimeError "operands could not be broadcast together" in Python).
std::pair<Operand, Operand> broadcast_operands(Operand a, Operand b);

// One operand brought to `target`.
Operand broadcast_operand(Operand operand, std::span<const std::uint64_t> target);

}  // namespace nuv::py
