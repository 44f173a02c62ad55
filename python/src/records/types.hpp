// The type expressions, defaults and parameter lists that the stub records of
// functions and methods share.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "records/registry.hpp"

namespace nuv::py::records {

TypeExpr any_type();
TypeExpr int_type();
TypeExpr float_type();
TypeExpr bool_type();
TypeExpr str_type();
TypeExpr none_type();
TypeExpr array_class();
TypeExpr read_context_class();
TypeExpr numpy_dtype();
TypeExpr numpy_array();
TypeExpr validation_type();
TypeExpr shape_type();
TypeExpr array_params_type();
// typing.Literal of the texts given, in their order.
TypeExpr literal_of(std::span<const std::string_view> texts);

TypeExpr optional_of(TypeExpr inner);
TypeExpr sequence_of(TypeExpr inner);
TypeExpr union_of(TypeExpr left, TypeExpr right);

template <TypeFn inner>
TypeExpr optional() {
  return optional_of(inner());
}
template <TypeFn inner>
TypeExpr sequence() {
  return sequence_of(inner());
}
// One integer or a sequence of them.
inline TypeExpr int_or_sequence() {
  return union_of(int_type(), sequence_of(int_type()));
}

extern const Default kNone;       // None, of a typing.Optional type
extern const Default kFalse;      // False, of bool
extern const Default kZero;       // 0, of int
extern const Default kZeroFloat;  // 0.0, of float
// 0.0, of float, shown as "..." in a text signature.
extern const Default kZeroFloatUnspelled;

constexpr Param positional(const char* name, TypeFn type, const Default* value = nullptr) {
  return {name, ParamKind::PositionalOrKeyword, type, value};
}
constexpr Param keyword(const char* name, TypeFn type, const Default* value) {
  return {name, ParamKind::KeywordOnly, type, value};
}

// The parameter list of operations on one array operand; its Array methods
// take it without that first entry.
inline constexpr std::array kUnaryParams{positional("array", any_type)};

// The forwarding method's parameters: the function's, less the array operand.
template <std::size_t n>
constexpr std::span<const Param> after_receiver(const std::array<Param, n>& params) {
  return std::span<const Param>(params).subspan(1);
}

}  // namespace nuv::py::records
