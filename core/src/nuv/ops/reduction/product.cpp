// The product nodes, one per input type (no bool), and their table.
#include "nuv/ops/reduction/accumulate.hpp"
#include "nuv/ops/reduction/table.hpp"

namespace nuv::ops::reduction::product {

const common::OpDescriptor<1, AxesArgs>& dispatch_table() {
  static const auto table = exact_table<AxesArgs, ProductKind>("product", ProductTypes{});
  return table;
}

}  // namespace nuv::ops::reduction::product
