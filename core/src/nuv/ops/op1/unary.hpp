// The unary mathematics: node types and the dispatch tables of absolute,
// negative, sign, square, sqrt, exp, sin, cos, tan, asin, acos, atan, floor,
// ceil and round (log, which takes a base, is in op1/log.hpp).
#pragma once

#include "nuv/ops/op1/kernels.hpp"
#include "nuv/ops/op1/op1.hpp"

namespace nuv::ops::op1 {

template <ScalarType T>
using Abs = Op1<T, AbsKernel>;
template <ScalarType T>
using Neg = Op1<T, NegKernel>;
template <ScalarType T>
using Sign = Op1<T, SignKernel>;
template <ScalarType T>
using Square = Op1<T, SquareKernel>;
template <ScalarType T>
using Sqrt = Op1<T, SqrtKernel>;
template <ScalarType T>
using Exp = Op1<T, ExpKernel>;
template <ScalarType T>
using Ln = Op1<T, LnKernel>;
template <ScalarType T>
using Sin = Op1<T, SinKernel>;
template <ScalarType T>
using Cos = Op1<T, CosKernel>;
template <ScalarType T>
using Tan = Op1<T, TanKernel>;
template <ScalarType T>
using Asin = Op1<T, AsinKernel>;
template <ScalarType T>
using Acos = Op1<T, AcosKernel>;
template <ScalarType T>
using Atan = Op1<T, AtanKernel>;
template <ScalarType T>
using Floor = Op1<T, FloorKernel>;
template <ScalarType T>
using Ceil = Op1<T, CeilKernel>;
template <ScalarType T>
using Round = Op1<T, RoundKernel>;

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
