// The clamp table: bool, the eight integer types and the three float types,
// each taking only arrays of its own type.
#include "nuv/ops/cmp/clamp.hpp"

#include "nuv/ops/common/type_groups.hpp"

namespace nuv::ops::cmp::clamp {

const common::OpDescriptor<1, ClampArgs>& dispatch_table() {
  return common::operation_table<"clamp">(common::BoolAndOrdered{},
                                          []<class T>() { return clamp_op_descriptor<T>(); });
}

}  // namespace nuv::ops::cmp::clamp
