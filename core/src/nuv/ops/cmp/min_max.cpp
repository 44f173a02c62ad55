// The minimum and maximum nodes over the eleven real types.
#include "nuv/ops/cmp/cmp.hpp"

namespace nuv::ops::cmp {

namespace minimum {
const common::OpDescriptor<2>& dispatch_table() {
  static const common::OpDescriptor<2> table = ordered_table<Minimum>("minimum");
  return table;
}
}  // namespace minimum

namespace maximum {
const common::OpDescriptor<2>& dispatch_table() {
  static const common::OpDescriptor<2> table = ordered_table<Maximum>("maximum");
  return table;
}
}  // namespace maximum

}  // namespace nuv::ops::cmp
