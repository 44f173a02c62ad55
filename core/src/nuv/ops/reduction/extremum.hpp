// Minimum, maximum, all and any: the accumulator is the output element. min
// and max start from the first element bit for bit and take the element-wise
// minimum and maximum rules (canonical NaN, -0.0 below +0.0 for f32 and f64,
// the first of two equal f16 values); all and any AND and OR the bits.
#pragma once

#include <cstdint>

#include "nuv/ops/classification.hpp"
#include "nuv/ops/cmp/cmp_kernels.hpp"
#include "nuv/ops/reduction/args.hpp"

namespace nuv::ops::reduction {

template <class T, bool kMax>
struct ExtremumKind : TakesOnlyAxes<AxesArgs> {
  using Input = T;
  using Acc = T;
  using Output = T;
  static constexpr bool kInPlace = true;
  static constexpr bool kHasEmptyResult = false;
  static constexpr bool kFinishIsIdentity = true;

  Acc init() const { return Acc{}; }  // never folded into: count 0 starts from x
  Acc fold(Acc acc, T x, std::uint64_t count) const {
    if (count == 0) return x;
    if constexpr (std::is_same_v<T, bool>) {
      return kMax ? (acc || x) : (acc && x);
    } else {
      return cmp::ExtremumKernel<kMax>{}(acc, x);
    }
  }
  Output finish(Acc acc, std::uint64_t) const { return acc; }
};

template <bool kAny>
struct LogicalKind : TakesOnlyAxes<AxesArgs> {
  using Input = bool;
  using Acc = bool;
  using Output = bool;
  static constexpr bool kInPlace = true;
  static constexpr bool kHasEmptyResult = true;
  static constexpr bool kFinishIsIdentity = true;

  Acc init() const { return !kAny; }
  Acc fold(Acc acc, bool x, std::uint64_t) const { return kAny ? (acc | x) : (acc & x); }
  Output finish(Acc acc, std::uint64_t) const { return acc; }
  Output empty() const { return init(); }
};

// The position along the one reduced axis of the first smallest (argmin) or
// largest (argmax) element, or of the first NaN, as max and min propagate
// NaN and NumPy points at it.
template <class T>
struct ArgAccumulator {
  std::uint64_t index;
  T value;
};

template <class T, bool kMax>
struct ArgExtremumKind : TakesOnlyAxes<AxisArg> {
  using Input = T;
  using Acc = ArgAccumulator<T>;
  using Output = std::uint64_t;
  static constexpr bool kInPlace = false;
  static constexpr bool kHasEmptyResult = false;
  static constexpr bool kFinishIsIdentity = false;

  Acc init() const { return Acc{}; }  // never folded into: count 0 starts from x
  Acc fold(Acc acc, T x, std::uint64_t count) const {
    if (count == 0) return {0, x};
    constexpr classification::IsNanKernel is_nan;
    if (is_nan(acc.value)) return acc;
    const bool better =
        is_nan(x) || (kMax ? cmp::values_less(acc.value, x) : cmp::values_less(x, acc.value));
    return better ? Acc{count, x} : acc;
  }
  Output finish(Acc acc, std::uint64_t) const { return acc.index; }
};

}  // namespace nuv::ops::reduction
