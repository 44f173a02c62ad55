// The sum nodes, one per input type, and their table.
#include "nuv/ops/reduction/accumulate.hpp"
#include "nuv/ops/reduction/table.hpp"

namespace nuv::ops::reduction {

const common::OpDescriptor<1, AxesArgs>& sum::dispatch_table() {
  return common::operation_table<"sum">(common::Scalars{},
                                        reduction_entry<SumKind>(common::CastKind::Exact));
}

}  // namespace nuv::ops::reduction
