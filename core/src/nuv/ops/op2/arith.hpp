// The arithmetic nodes of add, subtract, multiply, divide, floor_divide and
// power (their tables are registered by name: ops/registry.hpp).
#pragma once

#include <cstdint>

#include "nuv/ops/common/dispatch.hpp"
#include "nuv/ops/op2/arith_kernels.hpp"
#include "nuv/ops/op2/op2.hpp"

namespace nuv::ops::op2 {

template <ScalarType T>
using Add = Op2<T, T, AddKernel>;
template <ScalarType T>
using Sub = Op2<T, T, SubKernel>;
template <ScalarType T>
using Mul = Op2<T, T, MulKernel>;
template <ScalarType T>
using Div = Op2<T, T, DivKernel>;
template <ScalarType Base, ScalarType Exponent>
using Pow = Op2<Base, Exponent, PowKernel>;

}  // namespace nuv::ops::op2
