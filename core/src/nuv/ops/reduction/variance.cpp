// The variance and standard-deviation nodes, one per input type, and their tables.
#include "nuv/ops/reduction/variance.hpp"

#include "nuv/ops/reduction/table.hpp"

namespace nuv::ops::reduction {

template <class T>
using Variance = VarianceKind<T, false>;
template <class T>
using StandardDeviation = VarianceKind<T, true>;

const common::OpDescriptor<1, VarianceArgs>& var::dispatch_table() {
  return common::operation_table<"var">(common::Scalars{},
                                        reduction_entry<Variance>(common::CastKind::Exact));
}

const common::OpDescriptor<1, VarianceArgs>& std_dev::dispatch_table() {
  return common::operation_table<"std">(
      common::Scalars{}, reduction_entry<StandardDeviation>(common::CastKind::Exact));
}

}  // namespace nuv::ops::reduction
