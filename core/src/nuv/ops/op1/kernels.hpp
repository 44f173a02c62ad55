// Element rules of the unary mathematics: integers wrap (in the unsigned
// arithmetic of the binary kernels), f32 and f64 are IEEE or the C library's
// functions of their precision, f16 goes through f32 with one rounding back
// except where the rule is a bit operation, complex formulas are written out.
#pragma once

#include <math.h>

#include <bit>
#include <cmath>
#include <type_traits>

#include "nuv/ops/op2/arith_kernels.hpp"

namespace nuv::ops::op1 {

using op2::ComplexNumber;
using op2::Modular;

template <class T>
concept Real = std::same_as<T, float> || std::same_as<T, double>;

// A real function given for f32 and f64; f16 takes the f32 one.
template <class T, class F>
T through_f32(T x, F f) {
  if constexpr (std::same_as<T, Half>) {
    return f32_to_f16(f(f16_to_f32(x)));
  } else {
    return f(x);
  }
}

struct NegKernel {
  template <class T>
  T operator()(T x) const {
    if constexpr (Integer<T>) {
      return static_cast<T>(Modular<T>(0) - static_cast<Modular<T>>(x));
    } else if constexpr (std::same_as<T, Half>) {
      // On the pattern: a NaN keeps its payload and stays signalling.
      return Half{static_cast<std::uint16_t>(x.bits ^ 0x8000u)};
    } else if constexpr (ComplexNumber<T>) {
      return {-x.re, -x.im};
    } else {
      return -x;
    }
  }
};

// The minimum of a signed type is its own absolute value; complex gives the
// modulus in the component type.
struct AbsKernel {
  template <class T>
  auto operator()(T x) const {
    if constexpr (Integer<T>) {
      const T negated = NegKernel{}(x);
      return x < negated ? negated : x;
    } else if constexpr (std::same_as<T, Complex<float>>) {
      return ::hypotf(x.re, x.im);
    } else if constexpr (std::same_as<T, Complex<double>>) {
      return ::hypot(x.re, x.im);
    } else {
      // f16 through f32, so a NaN comes out quiet.
      return through_f32(x, [](auto v) { return std::fabs(v); });
    }
  }
};

struct SignKernel {
  template <class T>
  T operator()(T x) const {
    if constexpr (Integer<T>) {
      if constexpr (std::is_signed_v<T>) {
        return static_cast<T>((x > 0) - (x < 0));
      } else {
        return static_cast<T>(x != 0);
      }
    } else if constexpr (std::same_as<T, Half>) {
      if ((x.bits & 0x7FFFu) > 0x7C00u) return Half{0x7E00};
      return Half{static_cast<std::uint16_t>(0x3C00u | (x.bits & 0x8000u))};
    } else {
      static_assert(Real<T>);
      // Whatever NaN comes in, the positive quiet one without payload goes out.
      if (std::isnan(x)) {
        if constexpr (std::same_as<T, float>) {
          return std::bit_cast<float>(std::uint32_t{0x7FC00000});
        } else {
          return std::bit_cast<double>(std::uint64_t{0x7FF8000000000000});
        }
      }
      return std::copysign(T(1), x);
    }
  }
};

struct SquareKernel {
  template <class T>
  T operator()(T x) const {
    if constexpr (ComplexNumber<T>) {
      const auto t = x.re * x.im;
      return {x.re * x.re - x.im * x.im, t + t};
    } else {
      return op2::real_rule(x, x, op2::times);
    }
  }
};

// One real function of the C library (or IEEE) per precision.
template <float (*F32)(float), double (*F64)(double)>
struct RealFunctionKernel {
  template <class T>
  T operator()(T x) const {
    return through_f32(x, [](auto v) {
      if constexpr (std::same_as<decltype(v), float>) {
        return F32(v);
      } else {
        return F64(v);
      }
    });
  }
};

namespace detail {
// Wrappers so that every function has a plain address whatever the headers
// declare (some are builtins or overload sets).
inline float sqrt32(float x) {
  return std::sqrt(x);
}
inline double sqrt64(double x) {
  return std::sqrt(x);
}
inline float exp32(float x) {
  return ::expf(x);
}
inline double exp64(double x) {
  return ::exp(x);
}
inline float log32(float x) {
  return ::logf(x);
}
inline double log64(double x) {
  return ::log(x);
}
inline float sin32(float x) {
  return ::sinf(x);
}
inline double sin64(double x) {
  return ::sin(x);
}
inline float cos32(float x) {
  return ::cosf(x);
}
inline double cos64(double x) {
  return ::cos(x);
}
inline float tan32(float x) {
  return ::tanf(x);
}
inline double tan64(double x) {
  return ::tan(x);
}
inline float asin32(float x) {
  return ::asinf(x);
}
inline double asin64(double x) {
  return ::asin(x);
}
inline float acos32(float x) {
  return ::acosf(x);
}
inline double acos64(double x) {
  return ::acos(x);
}
inline float atan32(float x) {
  return ::atanf(x);
}
inline double atan64(double x) {
  return ::atan(x);
}
inline float floor32(float x) {
  return std::floor(x);
}
inline double floor64(double x) {
  return std::floor(x);
}
inline float ceil32(float x) {
  return std::ceil(x);
}
inline double ceil64(double x) {
  return std::ceil(x);
}
// Halfway cases away from zero.
inline float round32(float x) {
  return ::roundf(x);
}
inline double round64(double x) {
  return ::round(x);
}
}  // namespace detail

using SqrtKernel = RealFunctionKernel<detail::sqrt32, detail::sqrt64>;
using ExpKernel = RealFunctionKernel<detail::exp32, detail::exp64>;
using LnKernel = RealFunctionKernel<detail::log32, detail::log64>;
using SinKernel = RealFunctionKernel<detail::sin32, detail::sin64>;
using CosKernel = RealFunctionKernel<detail::cos32, detail::cos64>;
using TanKernel = RealFunctionKernel<detail::tan32, detail::tan64>;
using AsinKernel = RealFunctionKernel<detail::asin32, detail::asin64>;
using AcosKernel = RealFunctionKernel<detail::acos32, detail::acos64>;
using AtanKernel = RealFunctionKernel<detail::atan32, detail::atan64>;
using FloorKernel = RealFunctionKernel<detail::floor32, detail::floor64>;
using CeilKernel = RealFunctionKernel<detail::ceil32, detail::ceil64>;
using RoundKernel = RealFunctionKernel<detail::round32, detail::round64>;

}  // namespace nuv::ops::op1
