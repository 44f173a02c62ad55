// The ordering nodes over the eleven real types.
#include "nuv/ops/cmp/cmp.hpp"

namespace nuv::ops::cmp {

namespace less {
const common::OpDescriptor<2>& dispatch_table() {
  static const common::OpDescriptor<2> table = ordered_table<Less>("less");
  return table;
}
}  // namespace less

namespace less_equal {
const common::OpDescriptor<2>& dispatch_table() {
  static const common::OpDescriptor<2> table = ordered_table<LessEqual>("less_equal");
  return table;
}
}  // namespace less_equal

namespace greater {
const common::OpDescriptor<2>& dispatch_table() {
  static const common::OpDescriptor<2> table = ordered_table<Greater>("greater");
  return table;
}
}  // namespace greater

namespace greater_equal {
const common::OpDescriptor<2>& dispatch_table() {
  static const common::OpDescriptor<2> table = ordered_table<GreaterEqual>("greater_equal");
  return table;
}
}  // namespace greater_equal

}  // namespace nuv::ops::cmp
