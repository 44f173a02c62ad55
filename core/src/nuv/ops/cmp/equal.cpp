// The equality nodes over the thirteen numeric types.
#include "nuv/ops/cmp/cmp.hpp"
#include "nuv/ops/common/type_groups.hpp"

namespace nuv::ops::cmp {

const common::OpDescriptor<2>& equal::dispatch_table() {
  return common::operation_table<"equal">(common::Numeric{},
                                          common::binary_entry<Equal>(common::CastKind::Safe));
}

const common::OpDescriptor<2>& not_equal::dispatch_table() {
  return common::operation_table<"not_equal">(
      common::Numeric{}, common::binary_entry<NotEqual>(common::CastKind::Safe));
}

}  // namespace nuv::ops::cmp
