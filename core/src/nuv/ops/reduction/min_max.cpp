// The minimum and maximum nodes, one per input type, and their tables.
#include "nuv/ops/reduction/extremum.hpp"
#include "nuv/ops/reduction/table.hpp"
#include "nuv/ops/registry.hpp"

namespace nuv::ops::reduction {

template <class T>
using Min = ExtremumKind<T, false>;
template <class T>
using Max = ExtremumKind<T, true>;

NUV_OPERATION_TABLE(min, common::BoolAndOrdered{}, reduction_entry<Min>(common::CastKind::Exact));

NUV_OPERATION_TABLE(max, common::BoolAndOrdered{}, reduction_entry<Max>(common::CastKind::Exact));

}  // namespace nuv::ops::reduction
