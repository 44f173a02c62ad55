// Minimum, maximum, all and any: the accumulator is the output element. min
// and max start from the first element bit for bit and take the element-wise
// minimum and maximum rules (canonical NaN, -0.0 below +0.0 for f32 and f64,
// the first of two equal f16 values); all and any AND and OR the bits.
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <limits>

#include "nuv/ops/classification.hpp"
#include "nuv/ops/cmp/cmp_kernels.hpp"
#include "nuv/ops/reduction/args.hpp"
#include "nuv/util/half.hpp"

namespace nuv::ops::reduction {

template <class T, bool kMax>
struct ExtremumKind : TakesOnlyAxes<AxesArgs> {
  using Input = T;
  using Acc = T;
  using Output = T;
  static constexpr bool kInPlace = true;
  static constexpr bool kHasEmptyResult = false;
  static constexpr bool kFinishIsIdentity = true;

  // Past one element the rules order every value and make any NaN the
  // canonical one, so a group of elements has one result whatever its order;
  // f16 keeps the first of two equal values, so its order shows.
  static constexpr bool kOrderFree = !std::is_same_v<T, Half>;
  using Part = T;

  Acc init() const { return Acc{}; }  // never folded into: count 0 starts from x
  Acc fold(Acc acc, T x, std::uint64_t count) const {
    if (count == 0) return x;
    if constexpr (std::is_same_v<T, bool>) {
      return kMax ? (acc || x) : (acc && x);
    } else {
      return cmp::ExtremumKernel<kMax>{}(acc, x);
    }
  }
  // The fold of f32 and f64 for loops over many accumulators side by side,
  // in two halves without branches, so that the loop vectorises: of two
  // ordered values the extremum, by the bits both orders of the plain
  // extremum agree on (+0.0 above -0.0), any value where either is NaN; past
  // a NaN, the canonical NaN.
  Acc fold_beside(Acc acc, T x) const requires std::floating_point<T> {
    using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
    const Bits one = std::bit_cast<Bits>(kMax ? (x > acc ? x : acc) : (x < acc ? x : acc));
    const Bits other = std::bit_cast<Bits>(kMax ? (acc > x ? acc : x) : (acc < x ? acc : x));
    return std::bit_cast<T>(kMax ? (one & other) : (one | other));
  }
  Acc nan_folded() const requires std::floating_point<T> {
    return std::numeric_limits<T>::quiet_NaN();
  }
  Part part(T x) const { return x; }
  Part join(Part p, Part q) const { return fold(p, q, 1); }
  Acc merge(Acc acc, Part p, std::uint64_t count) const { return fold(acc, p, count); }
  // The part of n >= 2 contiguous f32 or f64 elements, without branches so
  // that it vectorises: the extremum of their sign-magnitude keys (which
  // order -0.0 below +0.0, as the rules do) or, where any is NaN, the
  // canonical NaN.
  Part part_of(const std::byte* src, std::uint64_t n) const requires std::floating_point<T> {
    using Key = std::conditional_t<sizeof(T) == 4, std::int32_t, std::int64_t>;
    constexpr Key kMagnitude = std::numeric_limits<Key>::max();
    const Key exponent = std::bit_cast<Key>(std::numeric_limits<T>::infinity());
    const auto key_of = [](Key bits) {
      return bits ^ ((bits >> (8 * sizeof(Key) - 1)) & kMagnitude);
    };
    Key best = kMax ? std::numeric_limits<Key>::min() : std::numeric_limits<Key>::max();
    Key nan = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
      Key bits;
      std::memcpy(&bits, src + i * sizeof(T), sizeof(T));
      nan |= (bits & kMagnitude) > exponent ? 1 : 0;
      const Key key = key_of(bits);
      best = kMax ? (key > best ? key : best) : (key < best ? key : best);
    }
    return nan != 0 ? std::numeric_limits<T>::quiet_NaN() : std::bit_cast<T>(key_of(best));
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

  static constexpr bool kOrderFree = true;
  using Part = bool;

  Acc init() const { return !kAny; }
  Acc fold(Acc acc, bool x, std::uint64_t) const { return kAny ? (acc | x) : (acc & x); }
  Part part(bool x) const { return x; }
  Part join(Part p, Part q) const { return fold(p, q, 0); }
  Acc merge(Acc acc, Part p, std::uint64_t) const { return fold(acc, p, 0); }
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
