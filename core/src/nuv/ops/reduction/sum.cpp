// The sum nodes, one per input type, and their table.
#include "nuv/ops/reduction/accumulate.hpp"
#include "nuv/ops/reduction/table.hpp"
#include "nuv/ops/registry.hpp"

namespace nuv::ops::reduction {

NUV_OPERATION_TABLE(sum, common::Scalars{}, reduction_entry<SumKind>(common::CastKind::Exact));

}  // namespace nuv::ops::reduction
