// The unary element-wise node: one typed operand and a kernel applied item by
// item when a region is read, and the dispatch entries that build it.
#pragma once

#include <type_traits>
#include <utility>

#include "nuv/ops/common/dispatch.hpp"
#include "nuv/ops/common/type_groups.hpp"
#include "nuv/ops/into_type.hpp"

namespace nuv::ops::op1 {

// A kernel K is a callable K(T) -> U that cannot fail.
template <ScalarType T_, class K>
class Op1 {
 public:
  using T = T_;
  using Kernel = K;
  using U = std::invoke_result_t<const K&, T>;

  explicit Op1(IntoType<T> input, K kernel = {})
      : input_(std::move(input)), kernel_(std::move(kernel)) {}

  auto read_typed(storage::Region region, storage::ReadContext& ctx) const {
    return storage::map_items(input_.read_typed(region, ctx), kernel_);
  }
  std::span<const std::uint64_t> shape() const { return input_.shape(); }
  storage::ArraySpec spec() const { return input_.spec(); }
  template <class Visit>
  void visit_operands(Visit&& visit) const {
    input_.visit_operands(visit);
  }
  template <class Replace>
  Op1 rebuilt(Replace&& replace) const {
    return Op1(input_.rebuilt(replace), kernel_);
  }
  const storage::ArrayStorageAny* chain_operand() const { return &input_.inner(); }

 private:
  IntoType<T> input_;
  K kernel_;
};

// Constructor of every plain unary entry: the typed view, then the node,
// type-erased with the kernel's output dtype. Nothing here can fail.
template <class Node>
storage::ArrayStorageAny construct_unary(std::array<storage::ArrayStorageAny, 1> operands,
                                         common::NoExtra) {
  auto input = common::converted_view<typename Node::T>(std::move(operands[0]));
  return storage::make_any<IntoTypeDyn<Node>>(Ty<typename Node::U>::dtype(), std::move(input));
}

template <class Node>
common::OpFnDescriptor<1> new1(common::CastKind cast_kind) {
  return {&construct_unary<Node>, {{{cast_kind, Ty<typename Node::T>::kind}}}};
}

// Entries of a unary node template, the operand cast to T by `cast_kind`.
template <template <class> class Node>
auto unary_entry(common::CastKind cast_kind) {
  return [cast_kind]<class T>() { return new1<Node<T>>(cast_kind); };
}

// The nodes of one kernel, as a template over the element type.
template <class Kernel>
struct WithKernel {
  template <class T>
  using Node = Op1<T, Kernel>;
};

// Entries of one kernel over the operand cast to T by `cast_kind`.
template <class Kernel>
auto kernel_entry(common::CastKind cast_kind) {
  return unary_entry<WithKernel<Kernel>::template Node>(cast_kind);
}

}  // namespace nuv::ops::op1
