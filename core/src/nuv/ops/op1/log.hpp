// The logarithm: natural, or to a base as ln(x) times the factor 1/ln(base)
// taken in the element type (two roundings, never ln(x) / ln(base)).
#pragma once

#include <optional>

#include "nuv/ops/map.hpp"
#include "nuv/ops/op1/kernels.hpp"
#include "nuv/ops/op1/op1.hpp"

namespace nuv::ops::op1::log {

struct LogArgs {
  std::optional<double> factor;  // 1/ln(base); none for the natural logarithm
};

// The factor in T: f32 rounds once, f16 rounds to f32 and then to f16.
template <class T>
T factor_in(double factor) {
  if constexpr (std::same_as<T, Half>) {
    return f32_to_f16(static_cast<float>(factor));
  } else {
    return static_cast<T>(factor);
  }
}

template <class T>
struct ScaleBy {
  T factor;
  T operator()(T x) const { return op2::real_rule(x, factor, op2::times); }
};

template <ScalarType T>
using Ln = Op1<T, LnKernel>;
template <ScalarType T>
using LogBase = map::Map<Ln<T>, ScaleBy<T>>;

template <ScalarType T>
storage::ArrayStorageAny construct_log(std::array<storage::ArrayStorageAny, 1> operands,
                                       LogArgs args) {
  Ln<T> ln(common::converted_view<T>(std::move(operands[0])));
  if (!args.factor) return storage::make_any<IntoTypeDyn<Ln<T>>>(Ty<T>::dtype(), std::move(ln));
  return storage::make_any<IntoTypeDyn<LogBase<T>>>(Ty<T>::dtype(), std::move(ln),
                                                    ScaleBy<T>{factor_in<T>(*args.factor)});
}

template <ScalarType T>
common::OpFnDescriptor<1, LogArgs> log_op_descriptor() {
  return {&construct_log<T>, {{{common::CastKind::Safe, Ty<T>::kind}}}};
}

}  // namespace nuv::ops::op1::log
