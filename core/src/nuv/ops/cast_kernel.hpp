// Element conversions between the scalar types: integers wrap, floats saturate
// into integers (NaN gives 0), f16 goes through f32, complex parts convert one by
// one, and every type tests true when it is not zero.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "nuv/element_type.hpp"
#include "nuv/util/complex.hpp"
#include "nuv/util/half.hpp"

namespace nuv::ops::cast {

template <class T>
inline constexpr bool is_complex_v = false;
template <class C>
inline constexpr bool is_complex_v<Complex<C>> = true;

// Truncation toward zero limited to I's range; NaN gives 0. The bounds tested
// are powers of two, exact in every float type, so no value outside I's range
// ever reaches the language conversion (which would be undefined there).
template <Integer I, std::floating_point F>
constexpr I saturate(F x) {
  constexpr F upper = F(2) * F(std::numeric_limits<I>::max() / 2 + 1);  // max + 1
  constexpr F lower = F(std::numeric_limits<I>::min());
  if (x != x) return 0;
  if (x >= upper) return std::numeric_limits<I>::max();
  if (x <= lower) return std::numeric_limits<I>::min();
  return static_cast<I>(x);
}

template <class T>
constexpr bool truth(T x) {
  if constexpr (std::same_as<T, Half>) {
    return f16_truth(x);
  } else if constexpr (is_complex_v<T>) {
    return x.re != 0 || x.im != 0;
  } else {
    return x != 0;
  }
}

// Widens anything that is not f16 to the float type F: integers and f64 round
// once to nearest, ties to even (64-bit integers straight to f32, never through
// f64).
template <std::floating_point F, class S>
constexpr F to_float(S x) {
  if constexpr (std::same_as<S, bool>) {
    return x ? F(1) : F(0);
  } else if constexpr (std::same_as<S, Half>) {
    return static_cast<F>(f16_to_f32(x));
  } else {
    return static_cast<F>(x);
  }
}

// One element of S as T. Complex sources exist only towards complex and bool.
template <ScalarType T, ScalarType S>
constexpr T convert(S x) {
  if constexpr (std::same_as<S, T>) {
    return x;
  } else if constexpr (std::same_as<T, bool>) {
    return truth(x);
  } else if constexpr (std::same_as<S, Half>) {
    // Exact widening first; f32 then carries the value to every target.
    return convert<T>(f16_to_f32(x));
  } else if constexpr (std::same_as<T, Half>) {
    if constexpr (std::same_as<S, bool>) {
      return Half{static_cast<std::uint16_t>(x ? 0x3C00 : 0)};
    } else {
      return f32_to_f16(to_float<float>(x));
    }
  } else if constexpr (is_complex_v<T>) {
    using C = decltype(T::re);
    if constexpr (is_complex_v<S>) {
      return T{convert<C>(x.re), convert<C>(x.im)};
    } else {
      return T{convert<C>(x), C(0)};
    }
  } else if constexpr (is_complex_v<S>) {
    static_assert(!is_complex_v<S>, "complex values convert only to complex or bool");
  } else if constexpr (std::floating_point<T>) {
    return to_float<T>(x);
  } else if constexpr (std::same_as<S, bool>) {
    return static_cast<T>(x ? 1 : 0);
  } else if constexpr (std::floating_point<S>) {
    return saturate<T>(x);
  } else {
    // Integer to integer: modular, so narrowing keeps the low bits and widening
    // extends by the source's sign.
    return static_cast<T>(x);
  }
}

// Conversions into or out of f16 that pass through f32 on the other side: a
// real type, not bool.
template <class S, class T>
concept ThroughF32 = (std::same_as<S, Half> != std::same_as<T, Half>) &&
                     !std::same_as<S, bool> && !std::same_as<T, bool> && !is_complex_v<S> &&
                     !is_complex_v<T>;

// The conversion of a cast node into T; holds nothing.
template <ScalarType T>
struct CastKernel {
  template <ScalarType S>
  constexpr T operator()(S x) const {
    return convert<T>(x);
  }
  // A chunk into or out of f16 converts its halves all at once (the same bits
  // as convert, element by element).
  template <ScalarType S, std::size_t M>
  requires(ThroughF32<S, T> && M >= kF16ChunkAtLeast)
  void on_chunk(const std::array<S, M>& in, std::array<T, M>& out) const {
    std::array<float, M> wide;
    if constexpr (std::same_as<S, Half>) {
      f16_to_f32_n(in.data(), wide.data(), M);
      for (std::size_t i = 0; i < M; ++i)
        out[i] = convert<T>(wide[i]);
    } else {
      for (std::size_t i = 0; i < M; ++i)
        wide[i] = to_float<float>(in[i]);
      f32_to_f16_n(wide.data(), out.data(), M);
    }
  }
};

}  // namespace nuv::ops::cast
