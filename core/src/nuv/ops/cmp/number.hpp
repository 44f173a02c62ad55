// Numbers passed beside the operands (clamp limits, isclose tolerances): the
// caller's value in its own category, converted to an element type when the
// entry is known, and the argument errors such a conversion can report.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <variant>

#include "nuv/error.hpp"
#include "nuv/ops/cast_kernel.hpp"

namespace nuv::ops::cmp {

using Number = std::variant<bool, std::uint64_t, std::int64_t, double, Complex<double>>;

// The number as a T by the element conversion rules (integers wrap, floats
// truncate and saturate into integers, f16 rounds through f32); none for a
// complex number, which has no real value.
template <ScalarType T>
std::optional<T> real_number_as(const Number& number) {
  return std::visit(
      [](auto value) -> std::optional<T> {
        if constexpr (std::same_as<decltype(value), Complex<double>>) {
          return std::nullopt;
        } else {
          return cast::convert<T>(value);
        }
      },
      number);
}

// An argument of the wrong kind of value, such as a complex where a real
// number is needed.
class ArgumentTypeError : public Error {
 public:
  explicit ArgumentTypeError(std::string message)
      : Error(ErrorKind::ArgumentType, std::move(message)) {}
};

// An argument whose value is refused.
class ArgumentValueError : public Error {
 public:
  explicit ArgumentValueError(std::string message)
      : Error(ErrorKind::ArgumentValue, std::move(message)) {}
};

}  // namespace nuv::ops::cmp
