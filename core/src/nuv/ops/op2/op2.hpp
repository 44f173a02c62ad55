// The binary element-wise node: two typed operands of one shape and a kernel
// applied pair by pair when a region is read.
#pragma once

#include <array>
#include <utility>

#include "nuv/ops/into_type.hpp"
#include "nuv/shape/dimension.hpp"

namespace nuv::ops::op2 {

// A kernel K is a callable K(A, B) -> U without failure, except the integer
// divisions, which throw.
template <ScalarType A_, ScalarType B_, class K>
class Op2 {
 public:
  using A = A_;
  using B = B_;
  using U = std::invoke_result_t<const K&, A, B>;
  // Whether an item's kernel may throw (an integer division by zero).
  static constexpr bool kItemsMayFail = [] {
    if constexpr (requires { K::template kMayFail<A>; }) return K::template kMayFail<A>;
    return false;
  }();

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
    return ZipWith<decltype(a), decltype(b)>(std::move(a), std::move(b), kernel_);
  }
  std::span<const std::uint64_t> shape() const { return a_.shape(); }
  // An operand's layout and codec settings stand for the node's: the first
  // one's unless a broadcast made it up and the second's was not.
  storage::ArraySpec spec() const { return storage::elementwise_spec({a_.spec(), b_.spec()}); }
  template <class Visit>
  void visit_operands(Visit&& visit) const {
    a_.visit_operands(visit);
    b_.visit_operands(visit);
  }
  // Operand a is replaced before b.
  template <class Replace>
  Op2 rebuilt(Replace&& replace) const {
    IntoType<A> a = a_.rebuilt(replace);
    return Op2(std::move(a), b_.rebuilt(replace), kernel_);
  }
  // A constant first operand reads nothing, so a chain may go on through the
  // second (`0.5 * x`).
  const storage::ArrayStorageAny* chain_operand() const {
    return a_.inner().constant_item().empty() ? &a_.inner() : &b_.inner();
  }

 private:
  // Zip and map in one reader: the kernel runs over the two item arrays
  // directly, never over an array of pairs, which keeps the chunk loop
  // vectorisable (about twice as fast as the two adaptors chained).
  template <class RA, class RB>
  class ZipWith {
   public:
    using item_type = U;
    static constexpr std::size_t N = storage::chunk_items<U>;
    ZipWith(RA a, RB b, K k) : a_(std::move(a)), b_(std::move(b)), k_(std::move(k)) {
      if (a_.remaining() != b_.remaining())
        contract_violation("assertion failed: zip counts equal");
    }
    std::uint64_t remaining() const { return a_.remaining(); }
    [[gnu::always_inline]] void prepare(std::uint64_t count) {
      a_.prepare(count);
      b_.prepare(count);
    }
    [[gnu::always_inline]] std::array<U, N> next_chunk() { return next_items<N>(); }
    template <std::size_t M>
    [[gnu::always_inline]] std::array<U, M> next_items() {
      const auto a = a_.template next_items<M>();
      const auto b = b_.template next_items<M>();
      // One return of one local: a second return, even discarded, cost the
      // copy elision of `out` and a fifth of a double chain's speed.
      std::array<U, M> out;
      if constexpr (requires { k_.on_chunk(a, b, out); }) {
        k_.on_chunk(a, b, out);
      } else {
        for (std::size_t i = 0; i < M; ++i)
          out[i] = k_(a[i], b[i]);
      }
      return out;
    }
    U next() { return k_(a_.next(), b_.next()); }

   private:
    RA a_;
    RB b_;
    K k_;
  };

  IntoType<A> a_;
  IntoType<B> b_;
  K kernel_;
};

}  // namespace nuv::ops::op2
