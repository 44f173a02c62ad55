// The element-type groups the dispatch tables are made of, each in the order
// dispatch tries them, and the one way a table is made: one entry per type of
// a group, kept under the operation's name.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "nuv/ops/common/dispatch.hpp"
#include "nuv/util/complex.hpp"
#include "nuv/util/half.hpp"

namespace nuv::ops::common {

template <class... T>
struct Types {};

namespace detail {
template <class... Groups>
struct Joined;
template <class... T>
struct Joined<Types<T...>> {
  using type = Types<T...>;
};
template <class... A, class... B, class... Rest>
struct Joined<Types<A...>, Types<B...>, Rest...> : Joined<Types<A..., B...>, Rest...> {};
}  // namespace detail

// The groups one after the other.
template <class... Groups>
using Join = typename detail::Joined<Groups...>::type;

// Within a width the unsigned type comes first: the first entry a value
// reaches by a Safe cast is then the narrowest type that holds it.
using Integers = Types<std::uint8_t, std::int8_t, std::uint16_t, std::int16_t, std::uint32_t,
                       std::int32_t, std::uint64_t, std::int64_t>;
using SignedIntegers = Types<std::int8_t, std::int16_t, std::int32_t, std::int64_t>;
using UnsignedIntegers = Types<std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t>;
using Bool = Types<bool>;
using Floats = Types<Half, float, double>;
// The floats C++ has, which are also the components of the complex types.
using NativeFloats = Types<float, double>;
using Complexes = Types<Complex<float>, Complex<double>>;

// Orders of the integers that some tables need instead. The rotations try the
// signed type of a width first; sign puts i8 first, so that bool becomes i8;
// argmin and argmax take the signed type first at 32 and 64 bits.
using SignedFirstIntegers = Types<std::int8_t, std::uint8_t, std::int16_t, std::uint16_t,
                                  std::int32_t, std::uint32_t, std::int64_t, std::uint64_t>;
using Int8FirstIntegers = Types<std::int8_t, std::uint8_t, std::uint16_t, std::int16_t,
                                std::uint32_t, std::int32_t, std::uint64_t, std::int64_t>;
using WideSignedFirstIntegers = Types<std::uint8_t, std::int8_t, std::uint16_t, std::int16_t,
                                      std::int32_t, std::uint32_t, std::int64_t, std::uint64_t>;

using Ordered = Join<Integers, Floats>;
using Inexact = Join<Floats, Complexes>;
using Numeric = Join<Integers, Floats, Complexes>;
using Scalars = Join<Bool, Numeric>;
using BoolAndIntegers = Join<Bool, Integers>;
using BoolAndOrdered = Join<Bool, Ordered>;
// The types with a negative: absolute and negative.
using SignedNumeric = Join<SignedIntegers, Floats, Complexes>;
// square tries every signed integer before the unsigned ones.
using SignedThenUnsignedNumeric = Join<SignedIntegers, UnsignedIntegers, Floats, Complexes>;
using Int8FirstOrdered = Join<Int8FirstIntegers, Floats>;
using ArgExtremumTypes = Join<Bool, WideSignedFirstIntegers, Floats>;

// The dtype kinds of a group, in its order.
template <class... T>
constexpr std::array<DtypeScalarKind, sizeof...(T)> kinds_of(Types<T...>) {
  return {Ty<T>::kind...};
}

namespace detail {
template <class Entry>
struct TableOf;
template <std::size_t N, class Extra>
struct TableOf<OpFnDescriptor<N, Extra>> {
  using type = OpDescriptor<N, Extra>;
};
}  // namespace detail

// The table `name` with the entry `make.template operator()<T>()` for each T of
// the group, in the group's order.
template <class First, class... T, class Make>
auto one_entry_per_type(const char* name, Types<First, T...>, Make make) {
  using Table = typename detail::TableOf<decltype(make.template operator()<First>())>::type;
  return Table{{make.template operator()<First>(), make.template operator()<T>()...}, name};
}

// An operation's name as a template argument: it keys the one table it names.
template <std::size_t N>
struct TableName {
  char text[N];
  constexpr TableName(const char (&name)[N]) { std::copy_n(name, N, text); }
};

// The dispatch table of operation `kName`, one entry per type of the group
// (see one_entry_per_type), built on first use and kept for the program's life.
// Every table NUV_OPERATION_TABLE (ops/registry.hpp) registers is one of these.
template <TableName kName, class Group, class Make>
const auto& operation_table(Group group, Make make) {
  static const auto table = one_entry_per_type(kName.text, group, make);
  return table;
}

// Entries of a binary node template taking both operands as T.
template <template <class> class Node>
auto binary_entry(CastKind cast_kind) {
  return [cast_kind]<class T>() { return new2<Node<T>>(cast_kind, cast_kind); };
}

}  // namespace nuv::ops::common
