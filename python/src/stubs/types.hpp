// The type expressions, defaults and parameter lists that the stub records of
// functions and methods share.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "stubs/registry.hpp"

namespace nuv::py::stubs {

// Supplies the vocabulary from which stub records describe parameters and return types. A type is
// passed around as a function returning a TypeExpr, not as a finished expression, which lets whole
// parameter lists be compile-time constants. The templates compose such functions into new ones,
// and positional and keyword pair them with a name, a kind and the address of a default. The lists
// built this way are inline constants, so several translation units can share one object.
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

// These combine finished expressions at run time; the templates below wrap the first two so that
// the result can again be named as a function.
TypeExpr optional_of(TypeExpr inner);
TypeExpr sequence_of(TypeExpr inner);
TypeExpr union_of(TypeExpr left, TypeExpr right);

// The inner type is a template argument, so each instantiation is a plain function whose address
// fits a Param. They nest: optional<sequence<int_type>> calls sequence<int_type>(), which wraps
// int_type(), and passes the result to optional_of.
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

// Parameter lists store the addresses of these objects. An address is a constant expression even
// where the value is not visible, so the lists stay constexpr with only these declarations.
extern const Default kNone;       // None, of a typing.Optional type
extern const Default kFalse;      // False, of bool
extern const Default kZero;       // 0, of int
extern const Default kZeroFloat;  // 0.0, of float
// 0.0, of float, shown as "..." in a text signature.
extern const Default kZeroFloatUnspelled;

// Leaving out the value stores a null pointer, the form used for operands that have no default.
constexpr Param positional(const char* name, TypeFn type, const Default* value = nullptr) {
  return {name, ParamKind::PositionalOrKeyword, type, value};
}
// Unlike positional, this has no fallback for the value, so each keyword-only parameter must state
// its default explicitly.
constexpr Param keyword(const char* name, TypeFn type, const Default* value) {
  return {name, ParamKind::KeywordOnly, type, value};
}

// Parameter lists that begin with the array operand; the Array methods that
// forward to these functions take the same list without its first entry.
inline constexpr std::array kUnaryParams{positional("array", any_type)};
// int_or_sequence is itself a type function, so optional can wrap it: axis is described as an int,
// a sequence of ints or None.
inline constexpr std::array kReduceParams{positional("array", any_type),
                                          positional("axis", optional<int_or_sequence>, &kNone),
                                          keyword("keepdims", bool_type, &kFalse)};
inline constexpr std::array kSpreadParams{
    positional("array", any_type), positional("axis", optional<int_or_sequence>, &kNone),
    keyword("keepdims", bool_type, &kFalse), keyword("ddof", float_type, &kZeroFloatUnspelled)};
// The axis here is a single int or None; a sequence of axes is not part of the described type, in
// contrast to kReduceParams.
inline constexpr std::array kArgReduceParams{positional("array", any_type),
                                             positional("axis", optional<int_type>, &kNone),
                                             keyword("keepdims", bool_type, &kFalse)};
// The axis has no default here, whereas kOptionalAxesParams below lets it be left out.
inline constexpr std::array kAxisParams{positional("array", any_type),
                                        positional("axis", int_or_sequence)};
inline constexpr std::array kShapeParams{positional("array", any_type),
                                         positional("shape", int_or_sequence)};
inline constexpr std::array kOptionalAxesParams{
    positional("array", any_type), positional("axis", optional<int_or_sequence>, &kNone)};
inline constexpr std::array kAstypeParams{positional("array", any_type),
                                          positional("dtype", any_type)};
inline constexpr std::array kPermuteParams{
    positional("array", any_type), positional("axes", optional<sequence<int_type>>, &kNone)};
// The axis may be None but carries no default, so it is described as an argument to be passed; in
// kRollParams and kTileParams it defaults to None.
inline constexpr std::array kRepeatParams{positional("array", any_type),
                                          positional("repeats", int_type),
                                          positional("axis", optional<int_type>)};
inline constexpr std::array kRollParams{positional("array", any_type),
                                        positional("shift", int_type),
                                        positional("axis", optional<int_type>, &kNone)};
inline constexpr std::array kTileParams{positional("array", any_type),
                                        positional("repeats", int_type),
                                        positional("axis", optional<int_type>, &kNone)};
inline constexpr std::array kSliceParams{positional("array", any_type),
                                         positional("index", any_type)};
inline constexpr std::array kLogParams{positional("array", any_type),
                                       positional("base", optional<float_type>, &kNone)};
inline constexpr std::array kClampParams{positional("array", any_type),
                                         positional("min", optional<any_type>, &kNone),
                                         positional("max", optional<any_type>, &kNone)};
// The operand is described as the module's own array class, not as any object as in the other
// lists here.
inline constexpr std::array kWriteParams{
    positional("array", array_class), positional("path_or_writer", any_type),
    keyword("append", bool_type, &kFalse), keyword("params", optional<array_params_type>, &kNone),
    keyword("context", optional<read_context_class>, &kNone)};

// The forwarding method's parameters: the function's, less the array operand.
template <std::size_t n>
constexpr std::span<const Param> after_receiver(const std::array<Param, n>& params) {
  // Needs at least one entry, since subspan(1) on an empty span is undefined. The result points
  // into the array passed in, so that array must outlive it; the inline lists above do. For
  // kReduceParams the three entries become axis and keepdims.
  return std::span<const Param>(params).subspan(1);
}

}  // namespace nuv::py::stubs
