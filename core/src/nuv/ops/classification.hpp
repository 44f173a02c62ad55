// The floating-point tests is_nan, is_finite and is_infinite: f16, f32 and f64
// in, bool out. f16 is tested on its bits, without widening.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "nuv/ops/op1/op1.hpp"
#include "nuv/util/half.hpp"

namespace nuv::ops::classification {

struct IsNanKernel {
  bool operator()(Half x) const { return (x.bits & 0x7FFFu) > 0x7C00u; }
  template <class T>
  bool operator()(T x) const {
    return x != x;
  }
};

struct IsInfiniteKernel {
  bool operator()(Half x) const { return (x.bits & 0x7FFFu) == 0x7C00u; }
  template <class T>
  bool operator()(T x) const {
    return std::fabs(x) == std::numeric_limits<T>::infinity();
  }
};

struct IsFiniteKernel {
  bool operator()(Half x) const { return (x.bits & 0x7C00u) != 0x7C00u; }
  bool operator()(float x) const {
    return (std::bit_cast<std::uint32_t>(x) & 0x7FFFFFFFu) < 0x7F800000u;
  }
  bool operator()(double x) const {
    return (std::bit_cast<std::uint64_t>(x) & 0x7FFFFFFFFFFFFFFFu) < 0x7FF0000000000000u;
  }
};

}  // namespace nuv::ops::classification
