// The product nodes, one per input type (no bool), and their table.
#include "nuv/ops/reduction/accumulate.hpp"
#include "nuv/ops/reduction/table.hpp"
#include "nuv/ops/registry.hpp"

namespace nuv::ops::reduction {

NUV_OPERATION_TABLE(product, common::Numeric{},
                    reduction_entry<ProductKind>(common::CastKind::Exact));

}  // namespace nuv::ops::reduction
