// The clamp table: bool, the eight integer types and the three float types,
// each taking only arrays of its own type.
#include "nuv/ops/cmp/clamp.hpp"

#include "nuv/ops/common/type_groups.hpp"

namespace nuv::ops::cmp::clamp {

const common::OpDescriptor<1, ClampArgs>& dispatch_table() {
  static const common::OpDescriptor<1, ClampArgs> table =
      common::one_entry_per_type("clamp", common::Join<common::Types<bool>, common::Ordered>{},
                                 []<class T>() { return clamp_op_descriptor<T>(); });
  return table;
}

}  // namespace nuv::ops::cmp::clamp
