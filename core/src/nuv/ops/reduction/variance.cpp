// The variance and standard-deviation nodes, one per input type, and their tables.
#include "nuv/ops/reduction/variance.hpp"

#include "nuv/ops/reduction/table.hpp"
#include "nuv/ops/registry.hpp"

namespace nuv::ops::reduction {

template <class T>
using Variance = VarianceKind<T, false>;
template <class T>
using StandardDeviation = VarianceKind<T, true>;

NUV_OPERATION_TABLE(var, common::Scalars{}, reduction_entry<Variance>(common::CastKind::Exact));

NUV_OPERATION_TABLE(std, common::Scalars{},
                    reduction_entry<StandardDeviation>(common::CastKind::Exact));

}  // namespace nuv::ops::reduction
