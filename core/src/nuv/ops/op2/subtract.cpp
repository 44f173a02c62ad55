// The subtract nodes, one per numeric type, and their table.
#include "nuv/ops/common/type_groups.hpp"
#include "nuv/ops/op2/arith.hpp"
#include "nuv/ops/registry.hpp"

namespace nuv::ops::op2 {

NUV_OPERATION_TABLE(subtract, common::Numeric{}, common::binary_entry<Sub>(common::CastKind::Safe));

}  // namespace nuv::ops::op2
