// The tables of the operations defined on floats only: sqrt, exp, the
// trigonometric functions and their inverses (Safe: integers and bool promote
// to a float wide enough), floor, ceil and round (Exact: floats only).
#include "nuv/ops/op1/unary.hpp"

namespace nuv::ops::op1 {

#define NUV_FLOAT_TABLE(op, kernel, cast_kind)                                   \
  namespace op {                                                                 \
  const common::OpDescriptor<1>& dispatch_table() {                              \
    static const common::OpDescriptor<1> table =                                 \
        unary_table<kernel>(#op, common::Floats{}, common::CastKind::cast_kind); \
    return table;                                                                \
  }                                                                              \
  }

NUV_FLOAT_TABLE(sqrt, SqrtKernel, Safe)
NUV_FLOAT_TABLE(exp, ExpKernel, Safe)
NUV_FLOAT_TABLE(sin, SinKernel, Safe)
NUV_FLOAT_TABLE(cos, CosKernel, Safe)
NUV_FLOAT_TABLE(tan, TanKernel, Safe)
NUV_FLOAT_TABLE(asin, AsinKernel, Safe)
NUV_FLOAT_TABLE(acos, AcosKernel, Safe)
NUV_FLOAT_TABLE(atan, AtanKernel, Safe)
NUV_FLOAT_TABLE(floor, FloorKernel, Exact)
NUV_FLOAT_TABLE(ceil, CeilKernel, Exact)
NUV_FLOAT_TABLE(round, RoundKernel, Exact)
#undef NUV_FLOAT_TABLE

}  // namespace nuv::ops::op1
