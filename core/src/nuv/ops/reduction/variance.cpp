// The variance and standard-deviation nodes, one per input type, and their tables.
#include "nuv/ops/reduction/variance.hpp"

#include "nuv/ops/reduction/table.hpp"

namespace nuv::ops::reduction {

template <class T>
using Variance = VarianceKind<T, false>;
template <class T>
using StandardDeviation = VarianceKind<T, true>;

namespace var {
const common::OpDescriptor<1, VarianceArgs>& dispatch_table() {
  static const auto table = exact_table<VarianceArgs, Variance>("var", SumTypes{});
  return table;
}
}  // namespace var

namespace std_dev {
const common::OpDescriptor<1, VarianceArgs>& dispatch_table() {
  static const auto table = exact_table<VarianceArgs, StandardDeviation>("std", SumTypes{});
  return table;
}
}  // namespace std_dev

}  // namespace nuv::ops::reduction
