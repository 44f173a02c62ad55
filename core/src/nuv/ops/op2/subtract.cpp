// The subtract nodes, one per numeric type, and their table.
#include "nuv/ops/op2/arith_types.hpp"

namespace nuv::ops::op2::subtract {

const common::OpDescriptor<2>& dispatch_table() {
  static const common::OpDescriptor<2> table = numeric_table<Sub>("subtract");
  return table;
}

}  // namespace nuv::ops::op2::subtract
