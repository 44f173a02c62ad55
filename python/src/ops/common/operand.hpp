// Operands as operation dispatch sees them: their rank and precision, the name
// they carry in dispatch errors, and their conversion to an entry's type.
#pragma once

#include <string>

#include "nuv/ops/common/dtype_promote.hpp"
#include "ops/operand.hpp"

namespace nuv::py {

ops::common::RankPrecision dispatch_rank(const Operand& operand);
std::string dispatch_type_name(const Operand& operand);
// A constant of the scalar's own type (or the array itself), then the cast
// rule of astype; an array of the target type is passed on unchanged.
storage::ArrayStorageAny dispatch_convert(Operand&& operand, DtypeScalarKind target);

}  // namespace nuv::py
