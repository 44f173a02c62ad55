// Operand names and the error of a call no entry admits.
#include "nuv/ops/common/dispatch.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace nuv::ops::common {

std::string_view scalar_operand_name(RankPrecision scalar) {
  // Rows by rank, columns by precision 0..3 and weak.
  static constexpr std::string_view kNames[5][5] = {
      {"bool", "bool", "bool", "bool", "bool"},
      {"u8", "u16", "u32", "u64", "uint"},
      {"i8", "i16", "i32", "i64", "int"},
      {"float<?>", "f16", "f32", "f64", "float"},
      {"Complex<?>", "Complex<?>", "Complex<f32>", "Complex<f64>", "Complex"},
  };
  if (scalar.rank > kRankComplex || scalar.precision > kPrecisionWeak) {
    contract_violation("scalar operand rank out of range");
  }
  return kNames[scalar.rank][scalar.precision];
}

void unsupported_operands(std::string_view op, std::span<const std::string> names) {
  raise(ErrorKind::UnsupportedDtype, "Op {} does not support operands with dtypes [{}]", op,
        fmt::join(names, ", "));
}

}  // namespace nuv::ops::common
