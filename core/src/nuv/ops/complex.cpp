// The tables of real and imag: exactly Complex<f32> and Complex<f64>.
#include "nuv/ops/complex.hpp"

namespace nuv::ops::complex {

namespace {
template <template <class> class Node>
common::OpDescriptor<1> part_table(const char* name) {
  using common::CastKind;
  return {{op1::new1<Node<float>>(CastKind::Exact), op1::new1<Node<double>>(CastKind::Exact)},
          name};
}
}  // namespace

namespace real {
const common::OpDescriptor<1>& dispatch_table() {
  static const common::OpDescriptor<1> table = part_table<Real>("real");
  return table;
}
}  // namespace real

namespace imag {
const common::OpDescriptor<1>& dispatch_table() {
  static const common::OpDescriptor<1> table = part_table<Imaginary>("imag");
  return table;
}
}  // namespace imag

}  // namespace nuv::ops::complex
