// The argmin and argmax nodes, one per input type, and their tables.
#include "nuv/ops/reduction/extremum.hpp"
#include "nuv/ops/reduction/table.hpp"

namespace nuv::ops::reduction {

template <class T>
using ArgMin = ArgExtremumKind<T, false>;
template <class T>
using ArgMax = ArgExtremumKind<T, true>;

const common::OpDescriptor<1, AxisArg>& argmin::dispatch_table() {
  return common::operation_table<"argmin">(common::ArgExtremumTypes{},
                                           reduction_entry<ArgMin>(common::CastKind::Exact));
}

const common::OpDescriptor<1, AxisArg>& argmax::dispatch_table() {
  return common::operation_table<"argmax">(common::ArgExtremumTypes{},
                                           reduction_entry<ArgMax>(common::CastKind::Exact));
}

}  // namespace nuv::ops::reduction
