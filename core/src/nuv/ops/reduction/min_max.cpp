// The minimum and maximum nodes, one per input type, and their tables.
#include "nuv/ops/reduction/extremum.hpp"
#include "nuv/ops/reduction/table.hpp"

namespace nuv::ops::reduction {

template <class T>
using Min = ExtremumKind<T, false>;
template <class T>
using Max = ExtremumKind<T, true>;

namespace min {
const common::OpDescriptor<1, AxesArgs>& dispatch_table() {
  static const auto table = exact_table<AxesArgs, Min>("min", OrderedTypes{});
  return table;
}
}  // namespace min

namespace max {
const common::OpDescriptor<1, AxesArgs>& dispatch_table() {
  static const auto table = exact_table<AxesArgs, Max>("max", OrderedTypes{});
  return table;
}
}  // namespace max

}  // namespace nuv::ops::reduction
