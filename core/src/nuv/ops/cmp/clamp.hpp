// clamp: every element limited to a lower bound, an upper bound or both, held
// in the element type by an element-map node over the typed input.
#pragma once

#include <limits>
#include <optional>
#include <utility>

#include "nuv/ops/cmp/cmp_kernels.hpp"
#include "nuv/ops/cmp/number.hpp"
#include "nuv/ops/common/dispatch.hpp"
#include "nuv/ops/map.hpp"

namespace nuv::ops::cmp::clamp {

struct ClampArgs {
  std::optional<Number> min;
  std::optional<Number> max;
};

// The limit functions compare in T's own order, so a NaN element, and a NaN
// single limit, leave elements unchanged.
template <class T>
struct Lower {
  T lower;
  T operator()(T x) const { return values_less(x, lower) ? lower : x; }
};
template <class T>
struct Upper {
  T upper;
  T operator()(T x) const { return values_less(upper, x) ? upper : x; }
};
template <class T>
struct Between {
  T lower;
  T upper;
  T operator()(T x) const {
    if (values_less(x, lower)) return lower;
    return values_less(upper, x) ? upper : x;
  }
};

template <ScalarType T, template <class> class F>
using Clamp = map::Map<IntoType<T>, F<T>>;

// An integer value held to integer T's range: a limit past either end clamps
// to that end instead of wrapping round to an unrelated value.
template <Integer T, std::integral V>
T saturated(V value) {
  if (std::cmp_less(value, std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (std::cmp_greater(value, std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(value);
}

// A limit in T; ArgumentTypeError for a complex one. Integer limits saturate
// into an integer T; other limits convert as astype converts values.
template <ScalarType T>
std::optional<T> cast_limit(const std::optional<Number>& limit) {
  if (!limit) return std::nullopt;
  if constexpr (Integer<T>) {
    if (const auto* s = std::get_if<std::int64_t>(&*limit)) return saturated<T>(*s);
    if (const auto* u = std::get_if<std::uint64_t>(&*limit)) return saturated<T>(*u);
  }
  if (auto value = real_number_as<T>(*limit)) return value;
  throw ArgumentTypeError("clamp does not support complex limits; pass a real-valued min and max");
}

// Limits are converted before they are ordered, so the check sees what the
// node will use: a NaN limit becomes 0 on integers and passes there, and
// saturated integer limits are ordered as saturated.
template <ScalarType T>
storage::ArrayStorageAny construct_clamp(std::array<storage::ArrayStorageAny, 1> operands,
                                         ClampArgs args) {
  IntoType<T> x = common::converted_view<T>(operands[0]);
  const std::optional<T> lower = cast_limit<T>(args.min);
  const std::optional<T> upper = cast_limit<T>(args.max);
  if (lower && upper) {
    if (!LessEqualKernel{}(*lower, *upper)) {
      throw ArgumentValueError("min must be less than or equal to max");
    }
    return storage::make_any<IntoTypeDyn<Clamp<T, Between>>>(Ty<T>::dtype(), std::move(x),
                                                             Between<T>{*lower, *upper});
  }
  if (lower) {
    return storage::make_any<IntoTypeDyn<Clamp<T, Lower>>>(Ty<T>::dtype(), std::move(x),
                                                           Lower<T>{*lower});
  }
  if (upper) {
    return storage::make_any<IntoTypeDyn<Clamp<T, Upper>>>(Ty<T>::dtype(), std::move(x),
                                                           Upper<T>{*upper});
  }
  return std::move(operands[0]);
}

template <ScalarType T>
common::OpFnDescriptor<1, ClampArgs> clamp_op_descriptor() {
  return {&construct_clamp<T>, {{{common::CastKind::Exact, Ty<T>::kind}}}};
}

}  // namespace nuv::ops::cmp::clamp
