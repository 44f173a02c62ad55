// The minimum and maximum nodes, one per input type, and their tables.
#include "nuv/ops/reduction/extremum.hpp"
#include "nuv/ops/reduction/table.hpp"

namespace nuv::ops::reduction {

template <class T>
using Min = ExtremumKind<T, false>;
template <class T>
using Max = ExtremumKind<T, true>;

const common::OpDescriptor<1, AxesArgs>& min::dispatch_table() {
  return common::operation_table<"min">(common::BoolAndOrdered{},
                                        reduction_entry<Min>(common::CastKind::Exact));
}

const common::OpDescriptor<1, AxesArgs>& max::dispatch_table() {
  return common::operation_table<"max">(common::BoolAndOrdered{},
                                        reduction_entry<Max>(common::CastKind::Exact));
}

}  // namespace nuv::ops::reduction
