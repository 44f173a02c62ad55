// The binary element-wise node: two typed operands of one shape and a kernel
// applied pair by pair when a region is read.
#pragma once

#include <utility>

#include "nuv/dimension.hpp"
#include "nuv/ops/into_type.hpp"

namespace nuv::ops::op2 {

// A kernel K is a callable K(A, B) -> U without failure, except the integer
// divisions, which throw.
template <ScalarType A_, ScalarType B_, class K>
class Op2 {
 public:
  using A = A_;
  using B = B_;
  using U = std::invoke_result_t<const K&, A, B>;

  // Throws InvalidArgument when the shapes differ.
  Op2(IntoType<A> a, IntoType<B> b, K kernel = {})
      : a_(std::move(a)), b_(std::move(b)), kernel_(std::move(kernel)) {
    const auto sa = a_.shape();
    const auto sb = b_.shape();
    if (!std::equal(sa.begin(), sa.end(), sb.begin(), sb.end())) {
      raise(ErrorKind::InvalidArgument, "Op2 shape mismatch between `a` {} and `b` {}",
            shape_text(sa), shape_text(sb));
    }
  }

  // Operand a is read before b, so a failing a leaves b unread.
  auto read_typed(storage::Region region, storage::ReadContext& ctx) const {
    auto a = a_.read_typed(region, ctx);
    auto b = b_.read_typed(region, ctx);
    return storage::map_items(storage::zip_items(std::move(a), std::move(b)), Pairwise{kernel_});
  }
  std::span<const std::uint64_t> shape() const { return a_.shape(); }
  // The first operand's layout and codec settings stand for the node's.
  storage::ArraySpec spec() const { return a_.spec(); }

 private:
  struct Pairwise {
    K kernel;
    U operator()(const std::pair<A, B>& items) const { return kernel(items.first, items.second); }
  };

  IntoType<A> a_;
  IntoType<B> b_;
  K kernel_;
};

}  // namespace nuv::ops::op2
