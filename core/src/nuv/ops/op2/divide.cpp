// The division nodes: true division over floats and complex for divide,
// flooring division over integers for floor_divide.
#include "nuv/ops/op2/arith.hpp"

namespace nuv::ops::op2 {

namespace divide {
const common::OpDescriptor<2>& dispatch_table() {
  static const common::OpDescriptor<2> table =
      same_type_table<Div, Half, float, double, Complex<float>, Complex<double>>("divide");
  return table;
}
}  // namespace divide

namespace floor_divide {
const common::OpDescriptor<2>& dispatch_table() {
  static const common::OpDescriptor<2> table =
      same_type_table<Div, std::uint8_t, std::int8_t, std::uint16_t, std::int16_t, std::uint32_t,
                      std::int32_t, std::uint64_t, std::int64_t>("floor_divide");
  return table;
}
}  // namespace floor_divide

}  // namespace nuv::ops::op2
