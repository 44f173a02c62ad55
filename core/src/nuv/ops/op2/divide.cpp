// The division nodes: true division over floats and complex for divide,
// flooring division over integers for floor_divide.
#include "nuv/ops/common/type_groups.hpp"
#include "nuv/ops/op2/arith.hpp"

namespace nuv::ops::op2 {

namespace divide {
const common::OpDescriptor<2>& dispatch_table() {
  static const common::OpDescriptor<2> table =
      common::same_type_table<Div>("divide", common::Join<common::Floats, common::Complexes>{});
  return table;
}
}  // namespace divide

namespace floor_divide {
const common::OpDescriptor<2>& dispatch_table() {
  static const common::OpDescriptor<2> table =
      common::same_type_table<Div>("floor_divide", common::Integers{});
  return table;
}
}  // namespace floor_divide

}  // namespace nuv::ops::op2
