// Compile-time element types tied to the run-time Dtype: typed code is written
// once over T and instantiated for the 14 scalar types.
#pragma once

#include <concepts>
#include <cstdint>
#include <type_traits>

#include "nuv/dtype.hpp"
#include "nuv/util/complex.hpp"
#include "nuv/util/half.hpp"

namespace nuv {

template <class T>
struct ScalarTraits;

#define NUV_SCALAR_TRAITS(T, KIND)                                 \
  template <>                                                      \
  struct ScalarTraits<T> {                                         \
    static constexpr DtypeScalarKind kind = DtypeScalarKind::KIND; \
  };
NUV_SCALAR_TRAITS(std::int8_t, I8)
NUV_SCALAR_TRAITS(std::int16_t, I16)
NUV_SCALAR_TRAITS(std::int32_t, I32)
NUV_SCALAR_TRAITS(std::int64_t, I64)
NUV_SCALAR_TRAITS(std::uint8_t, U8)
NUV_SCALAR_TRAITS(std::uint16_t, U16)
NUV_SCALAR_TRAITS(std::uint32_t, U32)
NUV_SCALAR_TRAITS(std::uint64_t, U64)
NUV_SCALAR_TRAITS(Half, F16)
NUV_SCALAR_TRAITS(float, F32)
NUV_SCALAR_TRAITS(double, F64)
NUV_SCALAR_TRAITS(Complex<float>, ComplexF32)
NUV_SCALAR_TRAITS(Complex<double>, ComplexF64)
NUV_SCALAR_TRAITS(bool, Bool)
#undef NUV_SCALAR_TRAITS

template <class T>
concept ScalarType = requires {
  ScalarTraits<T>::kind;
};

// The eight integer element types: bool is integral to C++ but not here.
template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;

// The element-type marker of typed code.
template <ScalarType T>
struct Ty {
  using type = T;
  static constexpr DtypeScalarKind kind = ScalarTraits<T>::kind;
  static Dtype dtype() { return Dtype::scalar(kind); }
};

// Calls f(Ty<T>{}) for the scalar type of a run-time kind: the one switch from
// which every per-type table is built.
template <class F>
decltype(auto) visit_scalar_kind(DtypeScalarKind kind, F&& f) {
  switch (kind) {
    case DtypeScalarKind::I8:
      return f(Ty<std::int8_t>{});
    case DtypeScalarKind::I16:
      return f(Ty<std::int16_t>{});
    case DtypeScalarKind::I32:
      return f(Ty<std::int32_t>{});
    case DtypeScalarKind::I64:
      return f(Ty<std::int64_t>{});
    case DtypeScalarKind::U8:
      return f(Ty<std::uint8_t>{});
    case DtypeScalarKind::U16:
      return f(Ty<std::uint16_t>{});
    case DtypeScalarKind::U32:
      return f(Ty<std::uint32_t>{});
    case DtypeScalarKind::U64:
      return f(Ty<std::uint64_t>{});
    case DtypeScalarKind::F16:
      return f(Ty<Half>{});
    case DtypeScalarKind::F32:
      return f(Ty<float>{});
    case DtypeScalarKind::F64:
      return f(Ty<double>{});
    case DtypeScalarKind::ComplexF32:
      return f(Ty<Complex<float>>{});
    case DtypeScalarKind::ComplexF64:
      return f(Ty<Complex<double>>{});
    case DtypeScalarKind::Bool:
      return f(Ty<bool>{});
  }
  contract_violation("unknown scalar kind");
}

}  // namespace nuv
