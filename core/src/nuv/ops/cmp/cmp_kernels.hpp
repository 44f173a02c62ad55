// Element rules of the comparisons, minimum and maximum: IEEE order for f32
// and f64 (NaN compares false, -0.0 equals +0.0), the same order read off the
// bit patterns for f16, part by part equality for complex, and NaN-propagating
// minimum and maximum with the canonical quiet NaN.
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "nuv/ops/op2/arith_kernels.hpp"

namespace nuv::ops::cmp {

using op2::ComplexNumber;

inline bool f16_is_nan(Half h) {
  return (h.bits & 0x7FFF) > 0x7C00;
}

// Both zeros are equal; NaN equals nothing.
template <class T>
bool values_equal(T a, T b) {
  if constexpr (std::same_as<T, Half>) {
    if (f16_is_nan(a) || f16_is_nan(b)) return false;
    return a.bits == b.bits || ((a.bits | b.bits) & 0x7FFF) == 0;
  } else if constexpr (ComplexNumber<T>) {
    return a.re == b.re && a.im == b.im;
  } else {
    return a == b;
  }
}

// Strict IEEE order; false when either is NaN.
template <class T>
bool values_less(T a, T b) {
  if constexpr (std::same_as<T, Half>) {
    if (f16_is_nan(a) || f16_is_nan(b)) return false;
    const bool a_negative = (a.bits & 0x8000) != 0;
    const bool b_negative = (b.bits & 0x8000) != 0;
    if (!a_negative && !b_negative) return a.bits < b.bits;
    if (a_negative && !b_negative) return ((a.bits | b.bits) & 0x7FFF) != 0;
    if (!a_negative) return false;
    return a.bits > b.bits;
  } else {
    return a < b;
  }
}

struct EqualKernel {
  template <class T>
  bool operator()(T a, T b) const {
    return values_equal(a, b);
  }
};
struct NotEqualKernel {
  template <class T>
  bool operator()(T a, T b) const {
    return !values_equal(a, b);
  }
};
struct LessKernel {
  template <class T>
  bool operator()(T a, T b) const {
    return values_less(a, b);
  }
};
struct LessEqualKernel {
  template <class T>
  bool operator()(T a, T b) const {
    return values_less(a, b) || values_equal(a, b);
  }
};
struct GreaterKernel {
  template <class T>
  bool operator()(T a, T b) const {
    return values_less(b, a);
  }
};
struct GreaterEqualKernel {
  template <class T>
  bool operator()(T a, T b) const {
    return values_less(b, a) || values_equal(a, b);
  }
};

// The smaller (kLarger false) or the larger of two values. Floats: NaN gives
// the canonical NaN; f32 and f64 order -0.0 below +0.0, while f16 keeps the
// first operand of two equal values.
template <bool kLarger>
struct ExtremumKernel {
  template <class T>
  T operator()(T a, T b) const {
    if constexpr (std::same_as<T, Half>) {
      if (f16_is_nan(a) || f16_is_nan(b)) return Half{0x7E00};
      return (kLarger ? values_less(a, b) : values_less(b, a)) ? b : a;
    } else if constexpr (std::floating_point<T>) {
      if (a != a || b != b) return std::numeric_limits<T>::quiet_NaN();
      if (a == b) return std::signbit(a) == kLarger ? b : a;
      return (kLarger ? a < b : b < a) ? b : a;
    } else {
      return (kLarger ? a < b : b < a) ? b : a;
    }
  }
};

// The same rule for f32 and f64 written as selects, for loops over many
// independent pairs (element-wise minimum and maximum), which then
// vectorise; along one chain of folds (a reduction's) the branches above
// predict well and cost less. Of two equal values the bits' and (or) is
// +0.0 (-0.0) for a pair of zeros and the value itself otherwise.
template <bool kLarger>
struct SelectExtremumKernel {
  template <class T>
  T operator()(T a, T b) const {
    if constexpr (std::floating_point<T>) {
      using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
      const Bits a_bits = std::bit_cast<Bits>(a);
      const Bits b_bits = std::bit_cast<Bits>(b);
      const T tie = std::bit_cast<T>(kLarger ? (a_bits & b_bits) : (a_bits | b_bits));
      T r = (kLarger ? a < b : b < a) ? b : a;
      r = a == b ? tie : r;
      return (a != a || b != b) ? std::numeric_limits<T>::quiet_NaN() : r;
    } else {
      return ExtremumKernel<kLarger>{}(a, b);
    }
  }
};
using MinimumKernel = SelectExtremumKernel<false>;
using MaximumKernel = SelectExtremumKernel<true>;

}  // namespace nuv::ops::cmp
