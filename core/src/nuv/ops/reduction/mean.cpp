// The mean nodes, one per input type, and their table.
#include "nuv/ops/reduction/accumulate.hpp"
#include "nuv/ops/reduction/table.hpp"

namespace nuv::ops::reduction::mean {

const common::OpDescriptor<1, AxesArgs>& dispatch_table() {
  static const auto table = exact_table<AxesArgs, MeanKind>("mean", SumTypes{});
  return table;
}

}  // namespace nuv::ops::reduction::mean
