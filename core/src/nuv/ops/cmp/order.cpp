// The ordering nodes over the eleven real types.
#include "nuv/ops/cmp/cmp.hpp"
#include "nuv/ops/common/type_groups.hpp"

namespace nuv::ops::cmp {

namespace less {
const common::OpDescriptor<2>& dispatch_table() {
  static const common::OpDescriptor<2> table =
      common::same_type_table<Less>("less", common::Ordered{});
  return table;
}
}  // namespace less

namespace less_equal {
const common::OpDescriptor<2>& dispatch_table() {
  static const common::OpDescriptor<2> table =
      common::same_type_table<LessEqual>("less_equal", common::Ordered{});
  return table;
}
}  // namespace less_equal

namespace greater {
const common::OpDescriptor<2>& dispatch_table() {
  static const common::OpDescriptor<2> table =
      common::same_type_table<Greater>("greater", common::Ordered{});
  return table;
}
}  // namespace greater

namespace greater_equal {
const common::OpDescriptor<2>& dispatch_table() {
  static const common::OpDescriptor<2> table =
      common::same_type_table<GreaterEqual>("greater_equal", common::Ordered{});
  return table;
}
}  // namespace greater_equal

}  // namespace nuv::ops::cmp
