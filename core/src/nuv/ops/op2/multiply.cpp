// The multiply nodes, one per numeric type, and their table.
#include "nuv/ops/common/type_groups.hpp"
#include "nuv/ops/op2/arith.hpp"

namespace nuv::ops::op2::multiply {

const common::OpDescriptor<2>& dispatch_table() {
  static const common::OpDescriptor<2> table =
      common::same_type_table<Mul>("multiply", common::Numeric{});
  return table;
}

}  // namespace nuv::ops::op2::multiply
