// The reductions: their dispatch tables (one per reduction, built on first
// use) and the re-insertion of reduced axes for keepdims.
#pragma once

#include <cstdint>
#include <span>

#include "nuv/ops/common/dispatch.hpp"
#include "nuv/ops/reduction/args.hpp"

namespace nuv::ops::reduction {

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
