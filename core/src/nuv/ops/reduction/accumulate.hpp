// Sum, product and mean: every element is widened first (signed integers to
// i64, unsigned and bool to u64, floats exactly to f64, Complex<f32> exactly to
// Complex<f64>) and folded strictly in the order the read delivers it;
// integer folds wrap modulo 2^64.
#pragma once

#include <concepts>
#include <cstdint>
#include <type_traits>

#include "nuv/util/complex.hpp"
#include "nuv/util/half.hpp"

namespace nuv::ops::reduction {

template <class T>
struct WidenedOf;
template <class T>
requires std::signed_integral<T>
struct WidenedOf<T> {
  using type = std::int64_t;
};
template <class T>
requires std::unsigned_integral<T>  // bool included
struct WidenedOf<T> {
  using type = std::uint64_t;
};
template <class T>
requires std::same_as<T, Half> || std::floating_point<T>
struct WidenedOf<T> {
  using type = double;
};
template <class T>
requires std::same_as<T, Complex<float>> || std::same_as<T, Complex<double>>
struct WidenedOf<T> {
  using type = Complex<double>;
};
template <class T>
using Widened = typename WidenedOf<T>::type;

template <class T>
Widened<T> widen(T x) {
  if constexpr (std::same_as<T, Half>) {
    return static_cast<double>(f16_to_f32(x));
  } else if constexpr (std::same_as<Widened<T>, Complex<double>>) {
    return {static_cast<double>(x.re), static_cast<double>(x.im)};
  } else {
    return static_cast<Widened<T>>(x);
  }
}

// Wrapping integer steps go through u64, whose arithmetic is modular.
template <class W>
W add_step(W acc, W x) {
  if constexpr (std::same_as<W, Complex<double>>) {
    return {acc.re + x.re, acc.im + x.im};
  } else if constexpr (std::integral<W>) {
    return static_cast<W>(static_cast<std::uint64_t>(acc) + static_cast<std::uint64_t>(x));
  } else {
    return acc + x;
  }
}

template <class W>
W multiply_step(W acc, W x) {
  if constexpr (std::same_as<W, Complex<double>>) {
    const double rr = acc.re * x.re;
    const double ii = acc.im * x.im;
    const double ri = acc.re * x.im;
    const double ir = acc.im * x.re;
    return {rr - ii, ri + ir};
  } else if constexpr (std::integral<W>) {
    return static_cast<W>(static_cast<std::uint64_t>(acc) * static_cast<std::uint64_t>(x));
  } else {
    return acc * x;
  }
}

template <class T>
struct SumKind {
  using Input = T;
  using Acc = Widened<T>;
  using Output = Acc;
  static constexpr bool kInPlace = true;
  static constexpr bool kHasEmptyResult = true;
  static constexpr bool kFinishIsIdentity = true;

  // +0.0 (both parts for complex) or 0.
  Acc init() const { return Acc{}; }
  Acc fold(Acc acc, T x, std::uint64_t) const { return add_step(acc, widen(x)); }
  Output finish(Acc acc, std::uint64_t) const { return acc; }
  Output empty() const { return init(); }
};

template <class T>
struct ProductKind {
  using Input = T;
  using Acc = Widened<T>;
  using Output = Acc;
  static constexpr bool kInPlace = true;
  static constexpr bool kHasEmptyResult = true;
  static constexpr bool kFinishIsIdentity = true;

  Acc init() const {
    if constexpr (std::same_as<Acc, Complex<double>>) {
      return {1.0, 0.0};
    } else {
      return Acc{1};
    }
  }
  Acc fold(Acc acc, T x, std::uint64_t) const { return multiply_step(acc, widen(x)); }
  Output finish(Acc acc, std::uint64_t) const { return acc; }
  Output empty() const { return init(); }
};

// The sum, divided once by the count: the integer sum is converted to f64
// first, a complex sum is divided part by part.
template <class T>
struct MeanKind {
  using Input = T;
  using Acc = Widened<T>;
  using Output = std::conditional_t<std::same_as<Acc, Complex<double>>, Complex<double>, double>;
  static constexpr bool kInPlace = true;
  static constexpr bool kHasEmptyResult = false;
  static constexpr bool kFinishIsIdentity = false;

  Acc init() const { return Acc{}; }
  Acc fold(Acc acc, T x, std::uint64_t) const { return add_step(acc, widen(x)); }
  Output finish(Acc acc, std::uint64_t n) const {
    const double count = static_cast<double>(n);
    if constexpr (std::same_as<Acc, Complex<double>>) {
      return {acc.re / count, acc.im / count};
    } else {
      return static_cast<double>(acc) / count;
    }
  }
};

}  // namespace nuv::ops::reduction
