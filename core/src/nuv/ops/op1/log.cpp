// The table of log: f16, f32 and f64.
#include "nuv/ops/op1/log.hpp"

namespace nuv::ops::op1::log {

const common::OpDescriptor<1, LogArgs>& dispatch_table() {
  static const common::OpDescriptor<1, LogArgs> table = {
      {log_op_descriptor<Half>(), log_op_descriptor<float>(), log_op_descriptor<double>()}, "log"};
  return table;
}

}  // namespace nuv::ops::op1::log
