// The equality nodes over the thirteen numeric types.
#include "nuv/ops/cmp/cmp.hpp"

namespace nuv::ops::cmp {

namespace equal {
const common::OpDescriptor<2>& dispatch_table() {
  static const common::OpDescriptor<2> table =
      ordered_table<Equal, Complex<float>, Complex<double>>("equal");
  return table;
}
}  // namespace equal

namespace not_equal {
const common::OpDescriptor<2>& dispatch_table() {
  static const common::OpDescriptor<2> table =
      ordered_table<NotEqual, Complex<float>, Complex<double>>("not_equal");
  return table;
}
}  // namespace not_equal

}  // namespace nuv::ops::cmp
