// What a reduction call passes beside its input: where to reduce, and for the
// variances the divisor's offset.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace nuv::ops::reduction {

// Normalised axes, in the order given (repeats are the constructor's to refuse).
struct AxesArgs {
  std::vector<std::uint64_t> axes;
};
struct VarianceArgs {
  std::vector<std::uint64_t> axes;
  double ddof = 0.0;
};
struct AxisArg {
  std::uint64_t axis = 0;
};

inline std::span<const std::uint64_t> reduced_axes_of(const AxesArgs& args) {
  return args.axes;
}
inline std::span<const std::uint64_t> reduced_axes_of(const VarianceArgs& args) {
  return args.axes;
}
inline std::span<const std::uint64_t> reduced_axes_of(const AxisArg& arg) {
  return {&arg.axis, 1};
}

// The base of a kind that takes nothing from the call but where to reduce: it
// is made as `Kind{args}` like the kinds that do take something.
template <class A>
struct TakesOnlyAxes {
  using Args = A;
  constexpr TakesOnlyAxes() = default;
  // Implicit, so that `Kind{args}` initialises this base.
  constexpr TakesOnlyAxes(const A&) {}
};

}  // namespace nuv::ops::reduction
