// The tables of absolute, negative, sign and square, whose entries span the
// integer, float and complex types.
#include <cstdint>

#include "nuv/ops/op1/unary.hpp"

namespace nuv::ops::op1 {

using common::CastKind;
using std::int16_t, std::int32_t, std::int64_t, std::int8_t;
using std::uint16_t, std::uint32_t, std::uint64_t, std::uint8_t;
using C32 = Complex<float>;
using C64 = Complex<double>;

namespace absolute {
const common::OpDescriptor<1>& dispatch_table() {
  static const common::OpDescriptor<1> table =
      unary_table<AbsKernel, int8_t, int16_t, int32_t, int64_t, Half, float, double, C32, C64>(
          "absolute", CastKind::Exact);
  return table;
}
}  // namespace absolute

namespace negative {
const common::OpDescriptor<1>& dispatch_table() {
  static const common::OpDescriptor<1> table =
      unary_table<NegKernel, int8_t, int16_t, int32_t, int64_t, Half, float, double, C32, C64>(
          "negative", CastKind::Safe);
  return table;
}
}  // namespace negative

namespace sign {
const common::OpDescriptor<1>& dispatch_table() {
  static const common::OpDescriptor<1> table =
      unary_table<SignKernel, int8_t, uint8_t, uint16_t, int16_t, uint32_t, int32_t, uint64_t,
                  int64_t, Half, float, double>("sign", CastKind::Safe);
  return table;
}
}  // namespace sign

namespace square {
const common::OpDescriptor<1>& dispatch_table() {
  static const common::OpDescriptor<1> table =
      unary_table<SquareKernel, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t,
                  uint64_t, Half, float, double, C32, C64>("square", CastKind::Exact);
  return table;
}
}  // namespace square

}  // namespace nuv::ops::op1
