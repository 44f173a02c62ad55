// The product nodes, one per input type (no bool), and their table.
#include "nuv/ops/reduction/accumulate.hpp"
#include "nuv/ops/reduction/table.hpp"

namespace nuv::ops::reduction {

const common::OpDescriptor<1, AxesArgs>& product::dispatch_table() {
  return common::operation_table<"product">(common::Numeric{},
                                            reduction_entry<ProductKind>(common::CastKind::Exact));
}

}  // namespace nuv::ops::reduction
