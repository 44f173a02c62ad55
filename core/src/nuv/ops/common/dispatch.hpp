// Operation dispatch: an operation is a name and an ordered table of typed
// constructors; the first entry that admits every operand fixes the element
// types, the operands are converted to them and the entry builds the node.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nuv/element_type.hpp"
#include "nuv/ops/common/dtype_promote.hpp"
#include "nuv/ops/into_type.hpp"
#include "nuv/storage/any.hpp"

namespace nuv::ops::common {

struct NoExtra {};

struct OperandSlot {
  CastKind cast_kind;
  DtypeScalarKind scalar_kind;  // the element type the constructor expects
};

// One table entry: a stateless constructor for exactly the slots' element
// types. It never converts; dispatch has done that.
template <std::size_t N, class Extra = NoExtra>
struct OpFnDescriptor {
  using Constructor = storage::ArrayStorageAny (*)(std::array<storage::ArrayStorageAny, N> operands,
                                                   Extra extra);
  Constructor constructor;
  std::array<OperandSlot, N> operands;
};

template <std::size_t N, class Extra = NoExtra>
struct OpDescriptor {
  std::vector<OpFnDescriptor<N, Extra>> entries;
  const char* name;

  // The first entry admitting every operand (after the all-weak lowering),
  // or nullptr.
  const OpFnDescriptor<N, Extra>* choose(std::array<RankPrecision, N> ranks) const {
    for (const RankPrecision r : ranks)
      if (r.rank == kRankNotScalar) return nullptr;
    lower_all_weak(ranks);
    for (const auto& entry : entries) {
      bool admitted = true;
      for (std::size_t i = 0; i < N && admitted; ++i)
        admitted =
            is_cast_allowed(entry.operands[i].cast_kind, ranks[i], entry.operands[i].scalar_kind);
      if (admitted) return &entry;
    }
    return nullptr;
  }
};

// How an operand is named in the dispatch error: arrays by their dtype text,
// scalars by category and their own precision ("int" for a weak signed one).
std::string_view scalar_operand_name(RankPrecision scalar);

// Throws UnsupportedDtype "Op {} does not support operands with dtypes [{}]".
[[noreturn]] void unsupported_operands(std::string_view op, std::span<const std::string> names);

// The operand protocol dispatch relies on, found by argument-dependent lookup:
//   RankPrecision dispatch_rank(const Operand&);
//   std::string dispatch_type_name(const Operand&);
//   storage::ArrayStorageAny dispatch_convert(Operand&&, DtypeScalarKind target);
// Operands are converted in order, each completely before the next.
template <std::size_t N, class Extra, class Operand>
storage::ArrayStorageAny dispatch_args(const OpDescriptor<N, Extra>& descriptor,
                                       std::array<Operand, N> operands, Extra extra) {
  std::array<RankPrecision, N> ranks;
  for (std::size_t i = 0; i < N; ++i)
    ranks[i] = dispatch_rank(operands[i]);
  const OpFnDescriptor<N, Extra>* chosen = descriptor.choose(ranks);
  if (chosen == nullptr) {
    std::array<std::string, N> names;
    for (std::size_t i = 0; i < N; ++i)
      names[i] = dispatch_type_name(operands[i]);
    unsupported_operands(descriptor.name, names);
  }
  auto arrays = [&]<std::size_t... I>(std::index_sequence<I...>) {
    // Braced initialisation runs the conversions left to right.
    return std::array<storage::ArrayStorageAny, N>{
        dispatch_convert(std::move(operands[I]), chosen->operands[I].scalar_kind)...};
  }
  (std::make_index_sequence<N>{});
  return chosen->constructor(std::move(arrays), std::move(extra));
}

// The typed view of an operand that dispatch has already converted; a wrong
// dtype here is a broken invariant, not a user error.
template <ScalarType T>
IntoType<T> converted_view(storage::ArrayStorageAny operand) {
  try {
    return IntoType<T>(std::move(operand));
  } catch (const Error& error) {
    contract_violation(error.what());
  }
}

// Constructor of every binary entry: typed views, then the node (whose own
// check may throw), type-erased with the node's output dtype.
template <class Node>
storage::ArrayStorageAny construct_binary(std::array<storage::ArrayStorageAny, 2> operands,
                                          NoExtra) {
  auto a = converted_view<typename Node::A>(std::move(operands[0]));
  auto b = converted_view<typename Node::B>(std::move(operands[1]));
  return storage::make_any<IntoTypeDyn<Node>>(Ty<typename Node::U>::dtype(), std::move(a),
                                              std::move(b));
}

template <class Node>
OpFnDescriptor<2> new2(CastKind a, CastKind b) {
  return {&construct_binary<Node>,
          {{{a, Ty<typename Node::A>::kind}, {b, Ty<typename Node::B>::kind}}}};
}

}  // namespace nuv::ops::common
