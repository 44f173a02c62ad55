// The dispatch protocol over the binding's operands.
#include "ops/common/operand.hpp"

#include <concepts>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "nuv/element_type.hpp"
#include "nuv/ops/common/dispatch.hpp"
#include "ops/astype.hpp"
#include "util/error.hpp"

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

namespace {

// A Python int must fit the integer type dispatch chose for it, as in NumPy 2:
// keeping its low bits would silently compute with another number.
void check_weak_int_fits(const ScalarOperand& scalar, DtypeScalarKind target) {
  const ScalarValue& v = scalar.value;
  const bool is_signed = v.category == ScalarCategory::Signed;
  if (scalar.precision != kWeak || !(is_signed || v.category == ScalarCategory::Unsigned)) return;
  visit_scalar_kind(target, [&]<class T>(Ty<T>) {
    if constexpr (std::integral<T> && !std::same_as<T, bool>) {
      const auto as_signed = static_cast<std::int64_t>(v.integer);
      if (is_signed ? std::in_range<T>(as_signed) : std::in_range<T>(v.integer)) return;
      const std::string value =
          is_signed ? fmt::format("{}", as_signed) : fmt::format("{}", v.integer);
      raise(PyExc_OverflowError, "Python integer {} out of bounds for {}int{}", value,
            std::is_signed_v<T> ? "" : "u", 8 * sizeof(T));
    }
  });
}

}  // namespace

storage::ArrayStorageAny dispatch_convert(Operand&& operand, DtypeScalarKind target) {
  if (const ScalarOperand* scalar = operand.scalar()) check_weak_int_fits(*scalar, target);
  nuv::Array array(std::move(operand).into_array());
  return astype_impl(std::move(array), Dtype::scalar(target)).storage();
}

}  // namespace nuv::py
