// The tables of absolute, negative, sign and square, whose entries span the
// integer, float and complex types.
#include "nuv/ops/op1/unary.hpp"

namespace nuv::ops::op1 {

using common::CastKind;
using common::Complexes;
using common::Floats;
using common::Join;
using common::SignedIntegers;

using SignedNumbers = Join<SignedIntegers, Floats, Complexes>;

namespace absolute {
const common::OpDescriptor<1>& dispatch_table() {
  static const common::OpDescriptor<1> table =
      unary_table<AbsKernel>("absolute", SignedNumbers{}, CastKind::Exact);
  return table;
}
}  // namespace absolute

namespace negative {
const common::OpDescriptor<1>& dispatch_table() {
  static const common::OpDescriptor<1> table =
      unary_table<NegKernel>("negative", SignedNumbers{}, CastKind::Safe);
  return table;
}
}  // namespace negative

namespace sign {
const common::OpDescriptor<1>& dispatch_table() {
  static const common::OpDescriptor<1> table =
      unary_table<SignKernel>("sign", Join<common::Int8FirstIntegers, Floats>{}, CastKind::Safe);
  return table;
}
}  // namespace sign

namespace square {
const common::OpDescriptor<1>& dispatch_table() {
  static const common::OpDescriptor<1> table = unary_table<SquareKernel>(
      "square", Join<SignedIntegers, common::UnsignedIntegers, Floats, Complexes>{},
      CastKind::Exact);
  return table;
}
}  // namespace square

}  // namespace nuv::ops::op1
