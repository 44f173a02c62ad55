// The division nodes: true division over floats and complex for divide,
// flooring division over integers for floor_divide.
#include "nuv/ops/common/type_groups.hpp"
#include "nuv/ops/op2/arith.hpp"
#include "nuv/ops/registry.hpp"

namespace nuv::ops::op2 {

NUV_OPERATION_TABLE(divide, common::Inexact{}, common::binary_entry<Div>(common::CastKind::Safe));

NUV_OPERATION_TABLE(floor_divide, common::Integers{},
                    common::binary_entry<Div>(common::CastKind::Safe));

}  // namespace nuv::ops::op2
