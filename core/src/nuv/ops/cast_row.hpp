// The constructors of the cast nodes out of one source type; instantiated per
// source family in their own translation units to keep builds parallel.
#pragma once

#include <array>

#include "nuv/ops/cast.hpp"

namespace nuv::ops::cast {

using CastConstructor = storage::ArrayStorageAny (*)(storage::ArrayStorageAny source);
// Indexed by target kind; null where the pair has no node (equal or refused).
using CastRow = std::array<CastConstructor, kScalarKindCount>;

template <ScalarType S, ScalarType T>
storage::ArrayStorageAny make_cast(storage::ArrayStorageAny source) {
  return storage::make_any<IntoTypeDyn<Cast<S, T>>>(Ty<T>::dtype(), IntoType<S>(std::move(source)));
}

template <ScalarType S>
CastRow cast_row() {
  CastRow row{};
  for (int t = 0; t < kScalarKindCount; ++t) {
    visit_scalar_kind(static_cast<DtypeScalarKind>(t), [&]<class T>(Ty<T>) {
      if constexpr (!std::same_as<S, T> && castable_v<S, T>) row[t] = &make_cast<S, T>;
    });
  }
  return row;
}

// Instantiated in cast_from_*.cpp.
extern template CastRow cast_row<std::int8_t>();
extern template CastRow cast_row<std::int16_t>();
extern template CastRow cast_row<std::int32_t>();
extern template CastRow cast_row<std::int64_t>();
extern template CastRow cast_row<std::uint8_t>();
extern template CastRow cast_row<std::uint16_t>();
extern template CastRow cast_row<std::uint32_t>();
extern template CastRow cast_row<std::uint64_t>();
extern template CastRow cast_row<Half>();
extern template CastRow cast_row<float>();
extern template CastRow cast_row<double>();
extern template CastRow cast_row<Complex<float>>();
extern template CastRow cast_row<Complex<double>>();
extern template CastRow cast_row<bool>();

}  // namespace nuv::ops::cast
