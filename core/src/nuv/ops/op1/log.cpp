// The table of log: f16, f32 and f64.
#include "nuv/ops/op1/log.hpp"

namespace nuv::ops::op1::log {

const common::OpDescriptor<1, LogArgs>& dispatch_table() {
  return common::operation_table<"log">(common::Floats{},
                                        []<class T>() { return log_op_descriptor<T>(); });
}

}  // namespace nuv::ops::op1::log
