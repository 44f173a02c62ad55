// The comparison, minimum and maximum nodes (their tables are registered by
// name: ops/registry.hpp).
#pragma once

#include "nuv/ops/cmp/cmp_kernels.hpp"
#include "nuv/ops/common/dispatch.hpp"
#include "nuv/ops/op2/op2.hpp"

namespace nuv::ops::cmp {

template <ScalarType T>
using Equal = op2::Op2<T, T, EqualKernel>;
// Negates the equality rule instead of testing on its own, so a NaN operand yields true here and
// false in the other five comparisons.
template <ScalarType T>
using NotEqual = op2::Op2<T, T, NotEqualKernel>;
template <ScalarType T>
using Less = op2::Op2<T, T, LessKernel>;
template <ScalarType T>
using LessEqual = op2::Op2<T, T, LessEqualKernel>;
template <ScalarType T>
using Greater = op2::Op2<T, T, GreaterKernel>;
template <ScalarType T>
using GreaterEqual = op2::Op2<T, T, GreaterEqualKernel>;
// For two zeros of opposite sign, f32 and f64 give -0.0 here and +0.0 from Maximum, whichever
// operand comes first.
template <ScalarType T>
using Minimum = op2::Op2<T, T, MinimumKernel>;
template <ScalarType T>
using Maximum = op2::Op2<T, T, MaximumKernel>;

}  // namespace nuv::ops::cmp
