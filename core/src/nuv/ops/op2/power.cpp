// The power nodes: integer bases with unsigned exponents, float bases with i32
// or float exponents.
#include "nuv/ops/op2/arith.hpp"

namespace nuv::ops::op2::power {

namespace {
template <class Base, class Exponent>
common::OpFnDescriptor<2> entry() {
  return common::new2<Pow<Base, Exponent>>(common::CastKind::Safe, common::CastKind::Safe);
}
}  // namespace

const common::OpDescriptor<2>& dispatch_table() {
  using namespace std;
  static const common::OpDescriptor<2> table = {{
                                                    entry<uint8_t, uint8_t>(),
                                                    entry<int8_t, uint8_t>(),
                                                    entry<uint16_t, uint16_t>(),
                                                    entry<int16_t, uint16_t>(),
                                                    entry<uint32_t, uint32_t>(),
                                                    entry<int32_t, uint32_t>(),
                                                    entry<uint64_t, uint32_t>(),
                                                    entry<int64_t, uint32_t>(),
                                                    entry<float, int32_t>(),
                                                    entry<float, float>(),
                                                    entry<double, int32_t>(),
                                                    entry<double, double>(),
                                                },
                                                "power"};
  return table;
}

}  // namespace nuv::ops::op2::power
