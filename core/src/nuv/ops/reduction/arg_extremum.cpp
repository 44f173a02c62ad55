// The argmin and argmax nodes, one per input type, and their tables.
#include "nuv/ops/reduction/extremum.hpp"
#include "nuv/ops/reduction/table.hpp"
#include "nuv/ops/registry.hpp"

namespace nuv::ops::reduction {

template <class T>
using ArgMin = ArgExtremumKind<T, false>;
template <class T>
using ArgMax = ArgExtremumKind<T, true>;

NUV_OPERATION_TABLE(argmin, common::ArgExtremumTypes{},
                    reduction_entry<ArgMin>(common::CastKind::Exact));

NUV_OPERATION_TABLE(argmax, common::ArgExtremumTypes{},
                    reduction_entry<ArgMax>(common::CastKind::Exact));

}  // namespace nuv::ops::reduction
