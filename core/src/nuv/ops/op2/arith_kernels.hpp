// Element rules of the binary arithmetic: integers wrap (computed in an
// unsigned type wide enough that no promotion can overflow), floats are IEEE
// in their own precision, f16 goes through f32 with one rounding back, and
// complex formulas are written out component by component.
#pragma once

#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "nuv/element_type.hpp"
#include "nuv/error.hpp"
#include "nuv/util/complex.hpp"
#include "nuv/util/half.hpp"

namespace nuv::ops::op2 {

template <class T>
concept ComplexNumber = std::same_as<T, Complex<float>> || std::same_as<T, Complex<double>>;

// Unsigned arithmetic of at least int's width: its results are the low bits
// of the exact ones and never undefined.
template <Integer T>
using Modular =
    std::conditional_t<(sizeof(T) < sizeof(std::uint32_t)), std::uint32_t, std::make_unsigned_t<T>>;

// A real rule f applied in T's arithmetic: modulo 2^w for integers, through
// f32 for f16, plain IEEE for f32 and f64.
template <class T, class F>
T real_rule(T a, T b, F f) {
  if constexpr (Integer<T>) {
    return static_cast<T>(f(static_cast<Modular<T>>(a), static_cast<Modular<T>>(b)));
  } else if constexpr (std::same_as<T, Half>) {
    return f32_to_f16(f(f16_to_f32(a), f16_to_f32(b)));
  } else {
    return f(a, b);
  }
}

inline constexpr auto plus = [](auto x, auto y) { return x + y; };
inline constexpr auto minus = [](auto x, auto y) { return x - y; };
inline constexpr auto times = [](auto x, auto y) { return x * y; };
inline constexpr auto over = [](auto x, auto y) { return x / y; };

// A kernel whose f16 rule is the real rule F: whole chunks of halves convert
// at once, which the processor may do in a few instructions.
template <class F>
struct HalvesThroughF32 {
  template <std::size_t M>
  requires(M >= kF16ChunkAtLeast)
  void on_chunk(const std::array<Half, M>& a, const std::array<Half, M>& b,
                std::array<Half, M>& out) const {
    f16_rule_n(a, b, F{}, out);
  }
};

struct AddKernel : HalvesThroughF32<decltype(plus)> {
  template <class T>
  T operator()(T a, T b) const {
    if constexpr (ComplexNumber<T>) {
      return {a.re + b.re, a.im + b.im};
    } else {
      return real_rule(a, b, plus);
    }
  }
};

struct SubKernel : HalvesThroughF32<decltype(minus)> {
  template <class T>
  T operator()(T a, T b) const {
    if constexpr (ComplexNumber<T>) {
      return {a.re - b.re, a.im - b.im};
    } else {
      return real_rule(a, b, minus);
    }
  }
};

struct MulKernel : HalvesThroughF32<decltype(times)> {
  template <class T>
  T operator()(T a, T b) const {
    if constexpr (ComplexNumber<T>) {
      return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
    } else {
      return real_rule(a, b, times);
    }
  }
};

// The read-time refusals of an integer //, noted with how to avoid them.
[[noreturn]] void raise_division_by_zero();
[[noreturn]] void raise_division_overflow(unsigned bits);

// True division for floats and complex; flooring division for integers (as
// Python's //), which throws where the quotient does not exist.
struct DivKernel : HalvesThroughF32<decltype(over)> {
  template <class T>
  static constexpr bool kMayFail = Integer<T>;
  template <class T>
  T operator()(T a, T b) const {
    if constexpr (Integer<T>) {
      if (b == 0) raise_division_by_zero();
      if constexpr (std::is_signed_v<T>) {
        if (a == std::numeric_limits<T>::min() && b == -1) raise_division_overflow(8 * sizeof(T));
        // C++ truncates; a remainder of the divisor's opposite sign means the
        // exact quotient lay below the truncated one.
        const T q = static_cast<T>(a / b);
        return (a % b != 0 && ((a < 0) != (b < 0))) ? static_cast<T>(q - 1) : q;
      } else {
        return static_cast<T>(a / b);
      }
    } else if constexpr (ComplexNumber<T>) {
      // Smith's method: scaling by the larger divisor part keeps c*c + d*d
      // from overflowing or underflowing. Dividing by 0+0j gives NaN+NaNj.
      const auto [c, d] = b;
      if (std::fabs(c) >= std::fabs(d)) {
        const auto r = d / c;
        const auto den = c + d * r;
        return {(a.re + a.im * r) / den, (a.im - a.re * r) / den};
      }
      const auto r = c / d;
      const auto den = c * r + d;
      return {(a.re * r + a.im) / den, (a.im * r - a.re) / den};
    } else {
      return real_rule(a, b, over);
    }
  }
};

// Integer bases take unsigned exponents and wrap; float bases take i32
// exponents or float exponents (the C library's pow).
struct PowKernel {
  template <class T, class E>
  T operator()(T a, E e) const {
    if constexpr (Integer<T>) {
      static_assert(std::is_unsigned_v<E>);
      if (e == 0) return T(1);
      Modular<T> acc = 1;
      Modular<T> x = static_cast<Modular<T>>(a);
      for (;;) {
        if (e & 1u) {
          acc = acc * x;
          if (e == 1) return static_cast<T>(acc);
        }
        e = static_cast<E>(e >> 1);
        x = x * x;
      }
    } else if constexpr (std::same_as<E, std::int32_t>) {
      // Every i32 is exact in f64, so pow sees the true exponent: one rounding
      // (repeated squaring rounds at every step and flushes small results to
      // zero), the sign of a negative base by the exponent's parity, and
      // x ** 0 == 1 even for NaN. An f32 base is raised in f64, where every
      // f32 result is normal, and rounded once.
      return static_cast<T>(::pow(static_cast<double>(a), static_cast<double>(e)));
    } else if constexpr (std::same_as<T, float>) {
      static_assert(std::same_as<E, float>);
      return ::powf(a, e);
    } else {
      static_assert(std::same_as<T, double> && std::same_as<E, double>);
      return ::pow(a, e);
    }
  }
};

}  // namespace nuv::ops::op2
