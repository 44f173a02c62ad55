// The argmin and argmax nodes, one per input type, and their tables.
#include "nuv/ops/reduction/extremum.hpp"
#include "nuv/ops/reduction/table.hpp"

namespace nuv::ops::reduction {

template <class T>
using ArgMin = ArgExtremumKind<T, false>;
template <class T>
using ArgMax = ArgExtremumKind<T, true>;

namespace argmin {
const common::OpDescriptor<1, AxisArg>& dispatch_table() {
  static const auto table = exact_table<AxisArg, ArgMin>("argmin", ArgTypes{});
  return table;
}
}  // namespace argmin

namespace argmax {
const common::OpDescriptor<1, AxisArg>& dispatch_table() {
  static const auto table = exact_table<AxisArg, ArgMax>("argmax", ArgTypes{});
  return table;
}
}  // namespace argmax

}  // namespace nuv::ops::reduction
