// The mean nodes, one per input type, and their table.
#include "nuv/ops/reduction/accumulate.hpp"
#include "nuv/ops/reduction/table.hpp"

namespace nuv::ops::reduction {

const common::OpDescriptor<1, AxesArgs>& mean::dispatch_table() {
  return common::operation_table<"mean">(common::Scalars{},
                                         reduction_entry<MeanKind>(common::CastKind::Exact));
}

}  // namespace nuv::ops::reduction
