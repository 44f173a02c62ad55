// isclose: element-wise approximate equality within a relative and an absolute
// tolerance, for f16, f32, f64 and the two complex types (part by part).
#pragma once

#include <cmath>
#include <concepts>

#include "nuv/ops/cmp/cmp_kernels.hpp"
#include "nuv/ops/cmp/number.hpp"
#include "nuv/ops/common/dispatch.hpp"
#include "nuv/ops/op2/op2.hpp"

namespace nuv::ops::cmp {

template <class T>
bool is_infinite(T x) {
  if constexpr (std::same_as<T, Half>) {
    return (x.bits & 0x7FFF) == 0x7C00;
  } else {
    return std::isinf(x);
  }
}

template <class T>
T magnitude(T x) {
  if constexpr (std::same_as<T, Half>) {
    return Half{static_cast<std::uint16_t>(x.bits & 0x7FFF)};
  } else {
    return std::fabs(x);
  }
}

// |x - y| <= max(atol, rtol * max(|x|, |y|)) as two separate tests, each
// result rounded to T (f16 through f32); equal values, infinities included,
// are close, and any NaN makes the test fail.
template <class T>
bool close_within(T x, T y, T rtol, T atol) {
  if (values_equal(x, y)) return true;
  if (is_infinite(x) || is_infinite(y)) return false;
  const T d = magnitude(op2::real_rule(x, y, op2::minus));
  if (LessEqualKernel{}(d, atol)) return true;
  const T m = values_less(magnitude(x), magnitude(y)) ? magnitude(y) : magnitude(x);
  return LessEqualKernel{}(d, op2::real_rule(rtol, m, op2::times));
}

template <ScalarType T>
struct ApproxEqKernel {
  T rtol;
  T atol;
  bool operator()(T a, T b) const { return close_within(a, b, rtol, atol); }
};

// Each part is tested with its own absolute tolerance and the common rtol.
template <class C>
struct ApproxEqKernel<Complex<C>> {
  C atol_re;
  C atol_im;
  C rtol;
  bool operator()(Complex<C> a, Complex<C> b) const {
    return close_within(a.re, b.re, rtol, atol_re) && close_within(a.im, b.im, rtol, atol_im);
  }
};

template <ScalarType T>
using ApproxEq = op2::Op2<T, T, ApproxEqKernel<T>>;

namespace isclose {

struct IsCloseArgs {
  Number rtol;
  Number atol;
};

// A tolerance in the component type C; ArgumentTypeError for a complex one.
template <ScalarType C>
C cast_tol(const Number& tolerance) {
  if (auto value = real_number_as<C>(tolerance)) return *value;
  throw ArgumentTypeError("a complex can't be cast to a real type for rtol or atol");
}

template <ScalarType T>
ApproxEqKernel<T> kernel_for(const IsCloseArgs& args) {
  if constexpr (op2::ComplexNumber<T>) {
    using C = decltype(T::re);
    const C rtol = cast_tol<C>(args.rtol);
    // A complex atol gives each part its own tolerance.
    if (const auto* atol = std::get_if<Complex<double>>(&args.atol)) {
      return {cast::convert<C>(atol->re), cast::convert<C>(atol->im), rtol};
    }
    const C atol = cast_tol<C>(args.atol);
    return {atol, atol, rtol};
  } else {
    const T rtol = cast_tol<T>(args.rtol);
    return {rtol, cast_tol<T>(args.atol)};
  }
}

template <ScalarType T>
storage::ArrayStorageAny construct_isclose(std::array<storage::ArrayStorageAny, 2> operands,
                                           IsCloseArgs args) {
  IntoType<T> a = common::converted_view<T>(std::move(operands[0]));
  IntoType<T> b = common::converted_view<T>(std::move(operands[1]));
  return storage::make_any<IntoTypeDyn<ApproxEq<T>>>(Ty<bool>::dtype(), std::move(a), std::move(b),
                                                     kernel_for<T>(args));
}

template <ScalarType T>
common::OpFnDescriptor<2, IsCloseArgs> isclose_op_descriptor() {
  using common::CastKind;
  return {&construct_isclose<T>, {{{CastKind::Safe, Ty<T>::kind}, {CastKind::Safe, Ty<T>::kind}}}};
}

}  // namespace isclose

}  // namespace nuv::ops::cmp
