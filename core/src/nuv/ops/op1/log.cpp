// The table of log: f16, f32 and f64.
#include "nuv/ops/op1/log.hpp"
#include "nuv/ops/registry.hpp"

namespace nuv::ops::op1::log {

NUV_OPERATION_TABLE(log, common::Floats{}, []<class T>() { return log_op_descriptor<T>(); });

}  // namespace nuv::ops::op1::log
