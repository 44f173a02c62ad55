// The clamp table: bool, the eight integer types and the three float types,
// each taking only arrays of its own type.
#include "nuv/ops/cmp/clamp.hpp"

#include "nuv/ops/common/type_groups.hpp"
#include "nuv/ops/registry.hpp"

namespace nuv::ops::cmp::clamp {

NUV_OPERATION_TABLE(clamp, common::BoolAndOrdered{},
                    []<class T>() { return clamp_op_descriptor<T>(); });

}  // namespace nuv::ops::cmp::clamp
