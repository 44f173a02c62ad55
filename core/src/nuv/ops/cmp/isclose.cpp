// The isclose table: the three float types, then the two complex types.
#include "nuv/ops/cmp/isclose.hpp"

#include "nuv/ops/common/type_groups.hpp"

namespace nuv::ops::cmp::isclose {

const common::OpDescriptor<2, IsCloseArgs>& dispatch_table() {
  return common::operation_table<"isclose">(common::Inexact{},
                                            []<class T>() { return isclose_op_descriptor<T>(); });
}

}  // namespace nuv::ops::cmp::isclose
