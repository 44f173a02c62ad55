// The unary mathematics: the dispatch tables of absolute, negative, sign,
// square, sqrt, exp, sin, cos, tan, asin, acos, atan, floor, ceil and round
// (log, which takes a base, is in op1/log.hpp).
#pragma once

#include "nuv/ops/op1/kernels.hpp"
#include "nuv/ops/op1/op1.hpp"

namespace nuv::ops::op1 {

#define NUV_UNARY_TABLE(op)                        \
  namespace op {                                   \
  const common::OpDescriptor<1>& dispatch_table(); \
  }
NUV_UNARY_TABLE(absolute)
NUV_UNARY_TABLE(negative)
NUV_UNARY_TABLE(sign)
NUV_UNARY_TABLE(square)
NUV_UNARY_TABLE(sqrt)
NUV_UNARY_TABLE(exp)
NUV_UNARY_TABLE(sin)
NUV_UNARY_TABLE(cos)
NUV_UNARY_TABLE(tan)
NUV_UNARY_TABLE(asin)
NUV_UNARY_TABLE(acos)
NUV_UNARY_TABLE(atan)
NUV_UNARY_TABLE(floor)
NUV_UNARY_TABLE(ceil)
NUV_UNARY_TABLE(round)
#undef NUV_UNARY_TABLE

}  // namespace nuv::ops::op1
