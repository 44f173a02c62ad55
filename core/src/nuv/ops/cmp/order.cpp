// The ordering nodes over the eleven real types.
#include "nuv/ops/cmp/cmp.hpp"
#include "nuv/ops/common/type_groups.hpp"

namespace nuv::ops::cmp {

const common::OpDescriptor<2>& less::dispatch_table() {
  return common::operation_table<"less">(common::Ordered{},
                                         common::binary_entry<Less>(common::CastKind::Safe));
}

const common::OpDescriptor<2>& less_equal::dispatch_table() {
  return common::operation_table<"less_equal">(
      common::Ordered{}, common::binary_entry<LessEqual>(common::CastKind::Safe));
}

const common::OpDescriptor<2>& greater::dispatch_table() {
  return common::operation_table<"greater">(common::Ordered{},
                                            common::binary_entry<Greater>(common::CastKind::Safe));
}

const common::OpDescriptor<2>& greater_equal::dispatch_table() {
  return common::operation_table<"greater_equal">(
      common::Ordered{}, common::binary_entry<GreaterEqual>(common::CastKind::Safe));
}

}  // namespace nuv::ops::cmp
