// The reductions: their dispatch tables (one per reduction, built on first
// use), the extra arguments the entries take, and the re-insertion of reduced
// axes for keepdims.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "nuv/ops/common/dispatch.hpp"

namespace nuv::ops::reduction {

// Normalised axes, in the order given (repeats are the constructor's to refuse).
struct AxesArgs {
  std::vector<std::uint64_t> axes;
};
struct VarianceArgs {
  std::vector<std::uint64_t> axes;
  double ddof = 0.0;
};
struct AxisArg {
  std::uint64_t axis = 0;
};

namespace sum {
const common::OpDescriptor<1, AxesArgs>& dispatch_table();
}
namespace product {
const common::OpDescriptor<1, AxesArgs>& dispatch_table();
}
namespace mean {
const common::OpDescriptor<1, AxesArgs>& dispatch_table();
}
namespace var {
const common::OpDescriptor<1, VarianceArgs>& dispatch_table();
}
namespace std_dev {
const common::OpDescriptor<1, VarianceArgs>& dispatch_table();
}
namespace min {
const common::OpDescriptor<1, AxesArgs>& dispatch_table();
}
namespace max {
const common::OpDescriptor<1, AxesArgs>& dispatch_table();
}
namespace all {
const common::OpDescriptor<1, AxesArgs>& dispatch_table();
}
namespace any {
const common::OpDescriptor<1, AxesArgs>& dispatch_table();
}
namespace argmin {
const common::OpDescriptor<1, AxisArg>& dispatch_table();
}
namespace argmax {
const common::OpDescriptor<1, AxisArg>& dispatch_table();
}

// The reduced axes back as length-1 axes at their input positions. `axes` are
// the ones the reduction accepted (distinct, below the input's ndim).
storage::ArrayStorageAny keepdims_after_reduction(storage::ArrayStorageAny reduced,
                                                  std::span<const std::uint64_t> axes);

}  // namespace nuv::ops::reduction
