// The all and any nodes and their one-entry tables: every scalar type reaches
// them through an unsafe cast to bool.
#include "nuv/ops/reduction/extremum.hpp"
#include "nuv/ops/reduction/table.hpp"
#include "nuv/ops/registry.hpp"

namespace nuv::ops::reduction {

namespace {
template <class>
using All = LogicalKind<false>;
template <class>
using Any = LogicalKind<true>;
}  // namespace

NUV_OPERATION_TABLE(all, common::Bool{}, reduction_entry<All>(common::CastKind::Unsafe));

NUV_OPERATION_TABLE(any, common::Bool{}, reduction_entry<Any>(common::CastKind::Unsafe));

}  // namespace nuv::ops::reduction
