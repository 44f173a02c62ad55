// The minimum and maximum nodes over the eleven real types.
#include "nuv/ops/cmp/cmp.hpp"
#include "nuv/ops/common/type_groups.hpp"

namespace nuv::ops::cmp {

const common::OpDescriptor<2>& minimum::dispatch_table() {
  return common::operation_table<"minimum">(common::Ordered{},
                                            common::binary_entry<Minimum>(common::CastKind::Safe));
}

const common::OpDescriptor<2>& maximum::dispatch_table() {
  return common::operation_table<"maximum">(common::Ordered{},
                                            common::binary_entry<Maximum>(common::CastKind::Safe));
}

}  // namespace nuv::ops::cmp
