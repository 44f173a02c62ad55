// The dispatch protocol over the binding's operands.
#include "ops/common/operand.hpp"

#include "nuv/ops/common/dispatch.hpp"
#include "ops/astype.hpp"

namespace nuv::py {

ops::common::RankPrecision dispatch_rank(const Operand& operand) {
  if (const ScalarOperand* scalar = operand.scalar()) {
    return {static_cast<std::uint8_t>(scalar->value.category), scalar->precision};
  }
  return ops::common::dtype_rank_precision(operand.array()->dtype());
}

std::string dispatch_type_name(const Operand& operand) {
  if (operand.scalar() != nullptr) {
    return std::string(ops::common::scalar_operand_name(dispatch_rank(operand)));
  }
  return operand.array()->dtype().text();
}

storage::ArrayStorageAny dispatch_convert(Operand&& operand, DtypeScalarKind target) {
  nuv::Array array(std::move(operand).into_array());
  return astype_impl(std::move(array), Dtype::scalar(target)).storage();
}

}  // namespace nuv::py
