// The ordering nodes over the eleven real types.
#include "nuv/ops/cmp/cmp.hpp"
#include "nuv/ops/common/type_groups.hpp"
#include "nuv/ops/registry.hpp"

namespace nuv::ops::cmp {

// The first entry admitting both operands wins: u8 with i8 compares as i16, while u64 with i64
// finds no integer entry and compares as f64, where large neighbouring values can become equal.
NUV_OPERATION_TABLE(less, common::Ordered{}, common::binary_entry<Less>(common::CastKind::Safe));

NUV_OPERATION_TABLE(less_equal, common::Ordered{},
                    common::binary_entry<LessEqual>(common::CastKind::Safe));

NUV_OPERATION_TABLE(greater, common::Ordered{},
                    common::binary_entry<Greater>(common::CastKind::Safe));

NUV_OPERATION_TABLE(greater_equal, common::Ordered{},
                    common::binary_entry<GreaterEqual>(common::CastKind::Safe));

}  // namespace nuv::ops::cmp
