// The entries of the reductions' dispatch tables: one per input element type,
// whose constructor makes the typed view and the node for that type.
#pragma once

#include <span>

#include "nuv/ops/common/dispatch.hpp"
#include "nuv/ops/common/type_groups.hpp"
#include "nuv/ops/reduction/reduction.hpp"
#include "nuv/ops/reduction/reduction_op.hpp"

namespace nuv::ops::reduction {

template <ReductionKind Kind>
storage::ArrayStorageAny construct_reduction(std::array<storage::ArrayStorageAny, 1> operands,
                                             typename Kind::Args args) {
  auto view = common::converted_view<typename Kind::Input>(std::move(operands[0]));
  return storage::make_any<ReductionOp<Kind>>(std::move(view), reduced_axes_of(args), Kind{args});
}

// Entries of a kind template over the input cast to T by `cast_kind`.
template <template <class> class Kind>
auto reduction_entry(common::CastKind cast_kind) {
  return [cast_kind]<class T>() {
    using Args = typename Kind<T>::Args;
    return common::OpFnDescriptor<1, Args>{&construct_reduction<Kind<T>>,
                                           {{{cast_kind, Ty<T>::kind}}}};
  };
}

}  // namespace nuv::ops::reduction
