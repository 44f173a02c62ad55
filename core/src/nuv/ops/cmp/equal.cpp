// The equality nodes over the thirteen numeric types.
#include "nuv/ops/cmp/cmp.hpp"
#include "nuv/ops/common/type_groups.hpp"
#include "nuv/ops/registry.hpp"

namespace nuv::ops::cmp {

NUV_OPERATION_TABLE(equal, common::Numeric{}, common::binary_entry<Equal>(common::CastKind::Safe));

NUV_OPERATION_TABLE(not_equal, common::Numeric{},
                    common::binary_entry<NotEqual>(common::CastKind::Safe));

}  // namespace nuv::ops::cmp
