// The all and any nodes and their one-entry tables: every scalar type reaches
// them through an unsafe cast to bool.
#include "nuv/ops/reduction/extremum.hpp"
#include "nuv/ops/reduction/table.hpp"

namespace nuv::ops::reduction {

namespace all {
const common::OpDescriptor<1, AxesArgs>& dispatch_table() {
  static const common::OpDescriptor<1, AxesArgs> table{
      {reduction_entry<LogicalKind<false>, AxesArgs>(common::CastKind::Unsafe)}, "all"};
  return table;
}
}  // namespace all

namespace any {
const common::OpDescriptor<1, AxesArgs>& dispatch_table() {
  static const common::OpDescriptor<1, AxesArgs> table{
      {reduction_entry<LogicalKind<true>, AxesArgs>(common::CastKind::Unsafe)}, "any"};
  return table;
}
}  // namespace any

}  // namespace nuv::ops::reduction
