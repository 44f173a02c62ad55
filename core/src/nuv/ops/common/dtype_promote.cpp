// Ranks of the scalar kinds and the three admission rules.
#include "nuv/ops/common/dtype_promote.hpp"

#include <algorithm>
#include <array>

namespace nuv::ops::common {

namespace {

// Indexed by DtypeScalarKind code.
constexpr std::array<RankPrecision, kScalarKindCount> kKindRanks = {{
    {kRankSigned, 0},
    {kRankSigned, 1},
    {kRankSigned, 2},
    {kRankSigned, 3},
    {kRankUnsigned, 0},
    {kRankUnsigned, 1},
    {kRankUnsigned, 2},
    {kRankUnsigned, 3},
    {kRankFloat, 1},
    {kRankFloat, 2},
    {kRankFloat, 3},
    {kRankComplex, 2},
    {kRankComplex, 3},
    {kRankBool, 0},
}};

// A weak operand matches every width of its own category, but the categories must agree, so a weak
// int never matches a float entry.
bool exact(RankPrecision op, RankPrecision target) {
  return op.rank == target.rank &&
         (op.precision == kPrecisionWeak || op.precision == target.precision);
}

bool safe(RankPrecision op, RankPrecision target) {
  const bool weak = op.precision == kPrecisionWeak;
  const auto p = op.precision;
  const auto big_p = target.precision;
  // Past this line the operand's rank is at most the target's, which the checks below rely on.
  if (op.rank > target.rank) return false;
  if (op.rank == kRankBool) return true;
  if (op.rank == target.rank) return weak || p <= big_p;
  if (op.rank == kRankFloat) return weak || p <= big_p;  // to complex
  // A signed target must be one width class wider: u8 (0) fits i16 (1), while u64 (3) would need
  // class 4, which no kind has.
  if (op.rank == kRankUnsigned && target.rank == kRankSigned) return weak || big_p >= p + 1;
  // Integer to float or complex: the 64-bit targets take every integer, even
  // where low digits are lost; narrower ones need a spare bit of width.
  return weak || big_p == 3 || big_p >= p + 1;
}

// Refuses only complex to integer or real float; complex to bool passes, since rank 0 lies outside
// the tested range.
bool unsafe(RankPrecision op, RankPrecision target) {
  return !(op.rank == kRankComplex && target.rank >= kRankUnsigned && target.rank <= kRankFloat);
}

}  // namespace

RankPrecision kind_rank_precision(DtypeScalarKind kind) {
  return kKindRanks[static_cast<std::size_t>(kind)];
}

RankPrecision dtype_rank_precision(const Dtype& dtype) {
  const auto kind = dtype.plain_kind();
  if (!kind) return {kRankNotScalar, 0};
  return kind_rank_precision(*kind);
}

bool is_cast_allowed(CastKind cast_kind, RankPrecision operand, DtypeScalarKind target) {
  // Also turns away kRankNotScalar, which the unsafe rule would otherwise admit.
  if (operand.rank > kRankComplex || operand.precision > kPrecisionWeak) return false;
  const RankPrecision to = kind_rank_precision(target);
  switch (cast_kind) {
    case CastKind::Exact:
      return exact(operand, to);
    case CastKind::Safe:
      return safe(operand, to);
    case CastKind::Unsafe:
      break;
  }
  return unsafe(operand, to);
}

void lower_all_weak(std::span<RankPrecision> operands) {
  const bool all_weak = std::all_of(operands.begin(), operands.end(),
                                    [](RankPrecision r) { return r.precision == kPrecisionWeak; });
  if (!all_weak) return;
  // Left weak, two Python ints under Safe would stop at the first signed entry, such as i8;
  // precision 3 takes them to i64. A bool is skipped because precision 3 would fail the Exact test
  // against the bool kind's precision 0.
  for (RankPrecision& r : operands)
    if (r.rank != kRankBool) r.precision = 3;
}

}  // namespace nuv::ops::common
