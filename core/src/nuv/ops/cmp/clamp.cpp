// The clamp table: bool, the eight integer types and the three float types,
// each taking only arrays of its own type.
#include "nuv/ops/cmp/clamp.hpp"

namespace nuv::ops::cmp::clamp {

const common::OpDescriptor<1, ClampArgs>& dispatch_table() {
  static const common::OpDescriptor<1, ClampArgs> table = {
      {clamp_op_descriptor<bool>(), clamp_op_descriptor<std::uint8_t>(),
       clamp_op_descriptor<std::int8_t>(), clamp_op_descriptor<std::uint16_t>(),
       clamp_op_descriptor<std::int16_t>(), clamp_op_descriptor<std::uint32_t>(),
       clamp_op_descriptor<std::int32_t>(), clamp_op_descriptor<std::uint64_t>(),
       clamp_op_descriptor<std::int64_t>(), clamp_op_descriptor<Half>(),
       clamp_op_descriptor<float>(), clamp_op_descriptor<double>()},
      "clamp"};
  return table;
}

}  // namespace nuv::ops::cmp::clamp
