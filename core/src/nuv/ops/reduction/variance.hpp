// Variance and standard deviation: Welford's running mean and sum of squared
// deviations in f64, one pass, carried from chunk to chunk with the element's
// position as its divisor; the divisor of the result is n - ddof.
#pragma once

#include <bit>
#include <cmath>
#include <concepts>
#include <cstdint>

#include "nuv/ops/reduction/accumulate.hpp"

namespace nuv::ops::reduction {

struct RealMoments {
  double mean;
  double m2;
};
struct ComplexMoments {
  double mean_re;
  double mean_im;
  double m2;
};

template <class T, bool kStd>
struct VarianceKind {
  using Input = T;
  static constexpr bool kComplex = std::same_as<Widened<T>, Complex<double>>;
  using Acc = std::conditional_t<kComplex, ComplexMoments, RealMoments>;
  using Output = double;
  static constexpr bool kInPlace = false;
  static constexpr bool kHasEmptyResult = false;
  static constexpr bool kFinishIsIdentity = false;

  using Args = VarianceArgs;

  double ddof = 0.0;

  VarianceKind() = default;
  explicit VarianceKind(const VarianceArgs& args) : ddof(args.ddof) {}

  Acc init() const { return Acc{}; }
  Acc fold(Acc acc, T x, std::uint64_t count) const {
    const double k = static_cast<double>(count + 1);
    if constexpr (kComplex) {
      const Complex<double> v = widen(x);
      const double delta_re = v.re - acc.mean_re;
      const double delta_im = v.im - acc.mean_im;
      acc.mean_re = acc.mean_re + delta_re / k;
      acc.mean_im = acc.mean_im + delta_im / k;
      const double t_re = delta_re * (v.re - acc.mean_re);
      const double t_im = delta_im * (v.im - acc.mean_im);
      acc.m2 = acc.m2 + (t_re + t_im);
    } else {
      // i64 and u64 round to the nearest double here.
      const double v = static_cast<double>(widen(x));
      const double delta = v - acc.mean;
      acc.mean = acc.mean + delta / k;
      acc.m2 = acc.m2 + delta * (v - acc.mean);
    }
    return acc;
  }
  double finish(Acc acc, std::uint64_t n) const {
    const double d = static_cast<double>(n) - ddof;
    // ddof >= n has no variance; NaN, not a negative or infinite one.
    const double var =
        (d > 0 || d != d) ? acc.m2 / d : std::bit_cast<double>(std::uint64_t{0x7FF8000000000000});
    if constexpr (kStd) {
      return std::sqrt(var);
    } else {
      return var;
    }
  }
};

}  // namespace nuv::ops::reduction
