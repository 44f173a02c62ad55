// The isclose table: the three float types, then the two complex types.
#include "nuv/ops/cmp/isclose.hpp"

#include "nuv/ops/common/type_groups.hpp"
#include "nuv/ops/registry.hpp"

namespace nuv::ops::cmp::isclose {

NUV_OPERATION_TABLE(isclose, common::Inexact{},
                    []<class T>() { return isclose_op_descriptor<T>(); });

}  // namespace nuv::ops::cmp::isclose
