// The tables of the floating-point tests: exactly f16, f32 and f64.
#include "nuv/ops/logical1.hpp"

namespace nuv::ops::logical1 {

namespace {
template <class Kernel>
common::OpDescriptor<1> float_test_table(const char* name) {
  return op1::unary_table<Kernel>(name, common::Floats{}, common::CastKind::Exact);
}
}  // namespace

namespace is_nan {
const common::OpDescriptor<1>& dispatch_table() {
  static const common::OpDescriptor<1> table = float_test_table<IsNanKernel>("is_nan");
  return table;
}
}  // namespace is_nan

namespace is_finite {
const common::OpDescriptor<1>& dispatch_table() {
  static const common::OpDescriptor<1> table = float_test_table<IsFiniteKernel>("is_finite");
  return table;
}
}  // namespace is_finite

namespace is_infinite {
const common::OpDescriptor<1>& dispatch_table() {
  static const common::OpDescriptor<1> table = float_test_table<IsInfiniteKernel>("is_infinite");
  return table;
}
}  // namespace is_infinite

}  // namespace nuv::ops::logical1
