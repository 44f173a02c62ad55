// The equality nodes over the thirteen numeric types.
#include "nuv/ops/cmp/cmp.hpp"
#include "nuv/ops/common/type_groups.hpp"

namespace nuv::ops::cmp {

namespace equal {
const common::OpDescriptor<2>& dispatch_table() {
  static const common::OpDescriptor<2> table =
      common::same_type_table<Equal>("equal", common::Numeric{});
  return table;
}
}  // namespace equal

namespace not_equal {
const common::OpDescriptor<2>& dispatch_table() {
  static const common::OpDescriptor<2> table =
      common::same_type_table<NotEqual>("not_equal", common::Numeric{});
  return table;
}
}  // namespace not_equal

}  // namespace nuv::ops::cmp
