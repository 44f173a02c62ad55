// The all and any nodes and their one-entry tables: every scalar type reaches
// them through an unsafe cast to bool.
#include "nuv/ops/reduction/extremum.hpp"
#include "nuv/ops/reduction/table.hpp"

namespace nuv::ops::reduction {

namespace {
template <class>
using All = LogicalKind<false>;
template <class>
using Any = LogicalKind<true>;
}  // namespace

const common::OpDescriptor<1, AxesArgs>& all::dispatch_table() {
  return common::operation_table<"all">(common::Bool{},
                                        reduction_entry<All>(common::CastKind::Unsafe));
}

const common::OpDescriptor<1, AxesArgs>& any::dispatch_table() {
  return common::operation_table<"any">(common::Bool{},
                                        reduction_entry<Any>(common::CastKind::Unsafe));
}

}  // namespace nuv::ops::reduction
