// The isclose table: the three float types, then the two complex types.
#include "nuv/ops/cmp/isclose.hpp"

namespace nuv::ops::cmp::isclose {

const common::OpDescriptor<2, IsCloseArgs>& dispatch_table() {
  static const common::OpDescriptor<2, IsCloseArgs> table = {
      {isclose_op_descriptor<Half>(), isclose_op_descriptor<float>(),
       isclose_op_descriptor<double>(), isclose_op_descriptor<Complex<float>>(),
       isclose_op_descriptor<Complex<double>>()},
      "isclose"};
  return table;
}

}  // namespace nuv::ops::cmp::isclose
