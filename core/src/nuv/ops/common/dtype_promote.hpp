// Type promotion without a lattice: each operand is ranked by category and
// width, and an entry of an operation's table takes it when its cast kind
// admits that (rank, precision) for the entry's element type.
#pragma once

#include <cstdint>
#include <span>

#include "nuv/dtype.hpp"

namespace nuv::ops::common {

enum class CastKind : std::uint8_t { Exact = 0, Safe = 1, Unsafe = 2 };

// Categories from narrowest to widest; kNotScalar never takes part in dispatch.
inline constexpr std::uint8_t kRankBool = 0;
inline constexpr std::uint8_t kRankUnsigned = 1;
inline constexpr std::uint8_t kRankSigned = 2;
inline constexpr std::uint8_t kRankFloat = 3;
inline constexpr std::uint8_t kRankComplex = 4;
inline constexpr std::uint8_t kRankNotScalar = 5;

// Width class 0..3 for 8..64-bit components; kPrecisionWeak for a Python
// number, which has no width of its own and adopts the one it meets.
inline constexpr std::uint8_t kPrecisionWeak = 4;

struct RankPrecision {
  std::uint8_t rank;
  std::uint8_t precision;
  friend bool operator==(RankPrecision, RankPrecision) = default;
};

RankPrecision kind_rank_precision(DtypeScalarKind kind);

// Rank of an array operand: kRankNotScalar unless the dtype is a plain scalar
// (natural size and alignment, no inner shape).
RankPrecision dtype_rank_precision(const Dtype& dtype);

bool is_cast_allowed(CastKind cast_kind, RankPrecision operand, DtypeScalarKind target);

// When every operand is weak they count as 64-bit values of their category,
// except a bool, which stays weak.
void lower_all_weak(std::span<RankPrecision> operands);

}  // namespace nuv::ops::common
