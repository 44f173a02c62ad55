// The add nodes, one per numeric type, and their table.
#include "nuv/ops/common/type_groups.hpp"
#include "nuv/ops/op2/arith.hpp"

namespace nuv::ops::op2::add {

const common::OpDescriptor<2>& dispatch_table() {
  return common::operation_table<"add">(common::Numeric{},
                                        common::binary_entry<Add>(common::CastKind::Safe));
}

}  // namespace nuv::ops::op2::add
