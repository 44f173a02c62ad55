// The cast table and the cast rule over it.
#include "nuv/ops/cast.hpp"

#include "nuv/ops/cast_row.hpp"

namespace nuv::ops::cast {

namespace {

using CastTable = std::array<CastRow, kScalarKindCount>;

// Built on the first call; C++ makes concurrent first calls wait for that one initialisation.
const CastTable& cast_table() {
  static const CastTable table = [] {
    CastTable rows{};
    // Relies on the enumerators running from 0 to kScalarKindCount - 1 without gaps, since each
    // kind is also its row index.
    for (int s = 0; s < kScalarKindCount; ++s) {
      rows[s] = visit_scalar_kind(static_cast<DtypeScalarKind>(s),
                                  []<class S>(Ty<S>) { return cast_row<S>(); });
    }
    return rows;
  }();
  return table;
}

// Null means the pair has no cast node; the indexes are not range-checked.
CastConstructor constructor(DtypeScalarKind source, DtypeScalarKind target) {
  return cast_table()[static_cast<int>(source)][static_cast<int>(target)];
}

}  // namespace

bool castable(DtypeScalarKind source, DtypeScalarKind target) {
  return source == target || constructor(source, target) != nullptr;
}

std::optional<storage::ArrayStorageAny> cast_to(storage::ArrayStorageAny source,
                                                const Dtype& target) {
  if (source.dtype() == target) return source;
  // Empty for structs, inner shapes and unusual alignments, so f32 with shape [2] gets no cast to
  // plain f64.
  const auto source_kind = source.dtype().plain_kind();
  const auto target_kind = target.plain_kind();
  if (!source_kind || !target_kind) return std::nullopt;
  const CastConstructor make = constructor(*source_kind, *target_kind);
  // Complex to real ends here, for example ComplexF32 to F32.
  if (make == nullptr) return std::nullopt;
  return make(std::move(source));
}

}  // namespace nuv::ops::cast
