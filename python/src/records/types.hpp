// The type expressions, defaults and parameter lists that the stub records of
// functions and methods share.
#pragma once

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "records/registry.hpp"

namespace nuv::py::records {

// A text as a template argument.
template <std::size_t n>
struct Text {
  constexpr Text(const char (&text)[n]) { std::copy_n(text, n, value); }
  char value[n];
};

// The type `text`, with the modules it needs imported.
template <Text text, Text... modules>
TypeExpr named() {
  return {text.value, {modules.value...}};
}

inline constexpr TypeFn any_type = named<"typing.Any", "typing">;
inline constexpr TypeFn int_type = named<"int">;
inline constexpr TypeFn float_type = named<"float">;
inline constexpr TypeFn bool_type = named<"bool">;
inline constexpr TypeFn str_type = named<"str">;
inline constexpr TypeFn none_type = named<"None">;
inline constexpr TypeFn array_class = named<"Array", "nuv">;
inline constexpr TypeFn read_context_class = named<"ReadContext", "nuv">;
inline constexpr TypeFn numpy_dtype = named<"numpy.dtype", "numpy">;
inline constexpr TypeFn numpy_array =
    named<"numpy.typing.NDArray[typing.Any]", "numpy.typing", "typing">;
// One of the two words, as read_array takes it (a str, not a sequence of them).
inline constexpr TypeFn validation_type =
    named<"typing.Optional[typing.Literal['minimal', 'strict']]", "typing">;
inline constexpr TypeFn shape_type = named<"tuple[int, ...]">;
inline constexpr TypeFn array_params_type = named<"ArrayParams", "nuv">;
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

inline constexpr Default kNone{"None", "typing"};  // of a typing.Optional type
inline constexpr Default kFalse{"False"};
inline constexpr Default kZero{"0"};
inline constexpr Default kZeroFloat{"0.0"};
// 0.0, shown as "..." in a text signature.
inline constexpr Default kZeroFloatUnspelled{"0.0", nullptr, "..."};

constexpr Param positional(const char* name, TypeFn type, const Default* value = nullptr) {
  return {name, ParamKind::PositionalOrKeyword, type, value};
}
constexpr Param keyword(const char* name, TypeFn type, const Default* value) {
  return {name, ParamKind::KeywordOnly, type, value};
}

// The parameter list of operations on one array operand.
inline constexpr std::array kUnaryParams{positional("array", any_type)};

}  // namespace nuv::py::records
