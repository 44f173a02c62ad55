// The division nodes: true division over floats and complex for divide,
// flooring division over integers for floor_divide.
#include "nuv/ops/common/type_groups.hpp"
#include "nuv/ops/op2/arith.hpp"

namespace nuv::ops::op2 {

const common::OpDescriptor<2>& divide::dispatch_table() {
  return common::operation_table<"divide">(common::Inexact{},
                                           common::binary_entry<Div>(common::CastKind::Safe));
}

const common::OpDescriptor<2>& floor_divide::dispatch_table() {
  return common::operation_table<"floor_divide">(common::Integers{},
                                                 common::binary_entry<Div>(common::CastKind::Safe));
}

}  // namespace nuv::ops::op2
