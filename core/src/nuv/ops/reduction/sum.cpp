// The sum nodes, one per input type, and their table.
#include "nuv/ops/reduction/accumulate.hpp"
#include "nuv/ops/reduction/table.hpp"

namespace nuv::ops::reduction::sum {

const common::OpDescriptor<1, AxesArgs>& dispatch_table() {
  static const auto table = exact_table<AxesArgs, SumKind>("sum", SumTypes{});
  return table;
}

}  // namespace nuv::ops::reduction::sum
