// The minimum and maximum nodes over the eleven real types.
#include "nuv/ops/cmp/cmp.hpp"
#include "nuv/ops/common/type_groups.hpp"
#include "nuv/ops/registry.hpp"

namespace nuv::ops::cmp {

NUV_OPERATION_TABLE(minimum, common::Ordered{},
                    common::binary_entry<Minimum>(common::CastKind::Safe));

NUV_OPERATION_TABLE(maximum, common::Ordered{},
                    common::binary_entry<Maximum>(common::CastKind::Safe));

}  // namespace nuv::ops::cmp
