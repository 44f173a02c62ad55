// Sum, product and mean: every element is widened first (signed integers to
// i64, unsigned and bool to u64, floats exactly to f64, Complex<f32> exactly to
// Complex<f64>) and folded strictly in the order the read delivers it;
// integer sums and products wrap modulo 2^64, integer means sum exactly and
// round their quotient once.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <type_traits>

#include "nuv/ops/reduction/args.hpp"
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

// Every half's value as a float, built once from f16_to_f32: a reduction
// widens each element, and one load costs less than the conversion's
// branches on the subnormals and specials.
inline const std::array<float, 65536> kHalfValues = [] {
  std::array<float, 65536> values{};
  for (std::uint32_t bits = 0; bits < 65536; ++bits)
    values[bits] = f16_to_f32(Half{static_cast<std::uint16_t>(bits)});
  return values;
}();

template <class T>
Widened<T> widen(T x) {
  if constexpr (std::same_as<T, Half>) {
    return static_cast<double>(kHalfValues[x.bits]);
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
struct SumKind : TakesOnlyAxes<AxesArgs> {
  using Input = T;
  using Acc = Widened<T>;
  using Output = Acc;
  static constexpr bool kInPlace = true;
  static constexpr bool kHasEmptyResult = true;
  static constexpr bool kFinishIsIdentity = true;

  // +0.0 (both parts for complex) or 0.
  // Integer sums wrap, so the elements may be taken in any grouping.
  static constexpr bool kOrderFree = std::integral<T>;
  using Part = Acc;

  Acc init() const { return Acc{}; }
  Acc fold(Acc acc, T x, std::uint64_t) const { return add_step(acc, widen(x)); }
  Part part(T x) const { return widen(x); }
  Part join(Part p, Part q) const { return add_step(p, q); }
  Acc merge(Acc acc, Part p, std::uint64_t) const { return add_step(acc, p); }
  Output finish(Acc acc, std::uint64_t) const { return acc; }
  Output empty() const { return init(); }
};

template <class T>
struct ProductKind : TakesOnlyAxes<AxesArgs> {
  using Input = T;
  using Acc = Widened<T>;
  using Output = Acc;
  static constexpr bool kInPlace = true;
  static constexpr bool kHasEmptyResult = true;
  static constexpr bool kFinishIsIdentity = true;

  static constexpr bool kOrderFree = std::integral<T>;
  using Part = Acc;

  Acc init() const {
    if constexpr (std::same_as<Acc, Complex<double>>) {
      return {1.0, 0.0};
    } else {
      return Acc{1};
    }
  }
  Acc fold(Acc acc, T x, std::uint64_t) const { return multiply_step(acc, widen(x)); }
  Part part(T x) const { return widen(x); }
  Part join(Part p, Part q) const { return multiply_step(p, q); }
  Acc merge(Acc acc, Part p, std::uint64_t) const { return multiply_step(acc, p); }
  Output finish(Acc acc, std::uint64_t) const { return acc; }
  Output empty() const { return init(); }
};

// An integer sum that cannot wrap: 128 bits, two's complement for signed
// input, enough for 2^64 elements of 64 bits. Two words rather than __int128
// keep the state buffer's 8-byte alignment.
struct ExactSum {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
};

template <class W>
ExactSum exact_add(ExactSum sum, W x) {
  static_assert(std::same_as<W, std::int64_t> || std::same_as<W, std::uint64_t>);
  const auto v = static_cast<std::uint64_t>(x);
  const std::uint64_t low = sum.low + v;
  std::uint64_t high = sum.high + (low < v ? 1u : 0u);
  // A negative x extends with ones: adding them to the high word subtracts 1.
  if constexpr (std::is_signed_v<W>) {
    if (x < 0) high -= 1;
  }
  return {low, high};
}

inline ExactSum exact_join(ExactSum a, ExactSum b) {
  const std::uint64_t low = a.low + b.low;
  return {low, a.high + b.high + (low < b.low ? 1u : 0u)};
}

// The exact quotient sum / n rounded once to the nearest double (ties to
// even). The integer quotient is extended by 64 fraction bits at a time until
// it holds 55 significant bits or the remainder is 0; its top 64 bits, with
// everything below and the remainder folded into a sticky lowest bit, then
// round to 53 exactly as the whole quotient would. The quotient is at least
// 2^-64, so the scaling back by a power of two is exact.
template <bool kSigned>
double exact_quotient(ExactSum sum, std::uint64_t n) {
  using U128 = unsigned __int128;
  const bool negative = kSigned && (sum.high >> 63) != 0;
  U128 magnitude = (U128{sum.high} << 64) | sum.low;
  if (negative) magnitude = -magnitude;  // 2^127 for the most negative sum
  constexpr std::uint64_t kExactInDouble = std::uint64_t{1} << 53;
  if (magnitude < kExactInDouble && n < kExactInDouble) {
    // Both exact as doubles: one IEEE division is the rounded quotient.
    const double quotient =
        static_cast<double>(static_cast<std::uint64_t>(magnitude)) / static_cast<double>(n);
    return negative ? -quotient : quotient;
  }
  // One division per step; the remainder comes from a multiplication.
  U128 quotient =
      (magnitude >> 64) == 0 ? U128{static_cast<std::uint64_t>(magnitude) / n} : magnitude / n;
  auto remainder = static_cast<std::uint64_t>(magnitude - quotient * n);
  int scale = 0;
  while (quotient < (U128{1} << 54) && remainder != 0) {
    const U128 shifted = U128{remainder} << 64;
    const auto digit = static_cast<std::uint64_t>(shifted / n);
    quotient = (quotient << 64) | digit;
    remainder = static_cast<std::uint64_t>(shifted - U128{digit} * n);
    scale += 64;
  }
  const auto high = static_cast<std::uint64_t>(quotient >> 64);
  const auto low = static_cast<std::uint64_t>(quotient);
  const std::uint64_t sticky = remainder != 0 ? 1u : 0u;
  double rounded;
  if (high == 0) {
    rounded = static_cast<double>(low | sticky);
  } else {
    const int shift = 64 - std::countl_zero(high);  // 1 to 64
    const std::uint64_t top = shift == 64 ? high : (high << (64 - shift)) | (low >> shift);
    const std::uint64_t rest = shift == 64 ? low : low << (64 - shift);
    rounded = std::ldexp(static_cast<double>(top | sticky | (rest != 0 ? 1u : 0u)), shift);
  }
  rounded = std::ldexp(rounded, -scale);
  return negative ? -rounded : rounded;
}

// The mean of integers whose count bounds their sum below 2^63 in
// magnitude: the exact sum then fits the 8 bytes of the output slot, where
// it is summed like a wrapping sum (which never wraps) and divided once.
template <class T>
struct BoundedMeanKind : SumKind<T> {
  using typename SumKind<T>::Acc;
  using Output = double;
  static constexpr bool kHasEmptyResult = false;
  static constexpr bool kFinishIsIdentity = false;

  Output finish(Acc acc, std::uint64_t n) const {
    // exact_quotient's first case, without its 128-bit steps.
    constexpr Acc kExactInDouble = Acc{1} << 53;
    bool exact = acc < kExactInDouble && n < std::uint64_t{1} << 53;
    if constexpr (std::is_signed_v<T>) exact = exact && acc > -kExactInDouble;
    if (exact) return static_cast<double>(acc) / static_cast<double>(n);
    return exact_quotient<std::is_signed_v<T>>(exact_add(ExactSum{}, acc), n);
  }
};

// The sum, divided once by the count: an integer (or bool) sum is exact and
// its quotient rounded to f64 once, a complex sum is divided part by part.
template <class T>
struct MeanKind : TakesOnlyAxes<AxesArgs> {
  using Input = T;
  static constexpr bool kExact = std::integral<T>;
  using Acc = std::conditional_t<kExact, ExactSum, Widened<T>>;
  using Output =
      std::conditional_t<std::same_as<Widened<T>, Complex<double>>, Complex<double>, double>;
  static constexpr bool kInPlace = !kExact;
  static constexpr bool kHasEmptyResult = false;
  static constexpr bool kFinishIsIdentity = false;
  // An exact sum is the same in any grouping. A part of elements of 32 bits
  // or fewer sums in 64 bits, which fewer than 2^31 of them cannot overflow.
  static constexpr bool kOrderFree = kExact;
  using Part = std::conditional_t<kExact && sizeof(T) <= 4, Widened<T>, Acc>;
  // Below this count the exact sum of elements of 32 bits or fewer fits 63
  // bits: bounded() folds it then.
  static constexpr std::uint64_t kBoundedCount =
      kExact && sizeof(T) <= 4 ? std::uint64_t{1} << (63 - 8 * sizeof(T)) : 0;

  BoundedMeanKind<T> bounded() const requires(kBoundedCount > 0) { return {}; }
  Acc init() const { return Acc{}; }
  Part part(T x) const requires kExact {
    if constexpr (std::same_as<Part, ExactSum>) {
      return exact_add(ExactSum{}, widen(x));
    } else {
      return widen(x);
    }
  }
  Part join(Part p, Part q) const requires kExact {
    if constexpr (std::same_as<Part, ExactSum>) {
      return exact_join(p, q);
    } else {
      return add_step(p, q);
    }
  }
  Acc merge(Acc acc, Part p, std::uint64_t) const requires kExact {
    if constexpr (std::same_as<Part, ExactSum>) {
      return exact_join(acc, p);
    } else {
      return exact_add(acc, p);
    }
  }
  Acc fold(Acc acc, T x, std::uint64_t) const {
    if constexpr (kExact) {
      return exact_add(acc, widen(x));
    } else {
      return add_step(acc, widen(x));
    }
  }
  Output finish(Acc acc, std::uint64_t n) const {
    const double count = static_cast<double>(n);
    if constexpr (kExact) {
      return exact_quotient<std::is_signed_v<T>>(acc, n);
    } else if constexpr (std::same_as<Acc, Complex<double>>) {
      return {acc.re / count, acc.im / count};
    } else {
      return acc / count;
    }
  }
};

}  // namespace nuv::ops::reduction
