// The subtract nodes, one per numeric type, and their table.
#include "nuv/ops/common/type_groups.hpp"
#include "nuv/ops/op2/arith.hpp"

namespace nuv::ops::op2::subtract {

const common::OpDescriptor<2>& dispatch_table() {
  return common::operation_table<"subtract">(common::Numeric{},
                                             common::binary_entry<Sub>(common::CastKind::Safe));
}

}  // namespace nuv::ops::op2::subtract
