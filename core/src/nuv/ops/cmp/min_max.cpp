// The minimum and maximum nodes over the eleven real types.
#include "nuv/ops/cmp/cmp.hpp"
#include "nuv/ops/common/type_groups.hpp"

namespace nuv::ops::cmp {

namespace minimum {
const common::OpDescriptor<2>& dispatch_table() {
  static const common::OpDescriptor<2> table =
      common::same_type_table<Minimum>("minimum", common::Ordered{});
  return table;
}
}  // namespace minimum

namespace maximum {
const common::OpDescriptor<2>& dispatch_table() {
  static const common::OpDescriptor<2> table =
      common::same_type_table<Maximum>("maximum", common::Ordered{});
  return table;
}
}  // namespace maximum

}  // namespace nuv::ops::cmp
