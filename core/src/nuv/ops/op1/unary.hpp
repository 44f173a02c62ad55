// The unary mathematics: the dispatch tables of absolute, negative, sign,
// square, sqrt, exp, sin, cos, tan, asin, acos, atan, floor, ceil and round
// (log, which takes a base, is in op1/log.hpp).
#pragma once

#include "nuv/ops/op1/kernels.hpp"
#include "nuv/ops/op1/op1.hpp"

namespace nuv::ops::op1 {

namespace absolute {
const common::OpDescriptor<1>& dispatch_table();
}
namespace negative {
const common::OpDescriptor<1>& dispatch_table();
}
namespace sign {
const common::OpDescriptor<1>& dispatch_table();
}
namespace square {
const common::OpDescriptor<1>& dispatch_table();
}
namespace sqrt {
const common::OpDescriptor<1>& dispatch_table();
}
namespace exp {
const common::OpDescriptor<1>& dispatch_table();
}
namespace sin {
const common::OpDescriptor<1>& dispatch_table();
}
namespace cos {
const common::OpDescriptor<1>& dispatch_table();
}
namespace tan {
const common::OpDescriptor<1>& dispatch_table();
}
namespace asin {
const common::OpDescriptor<1>& dispatch_table();
}
namespace acos {
const common::OpDescriptor<1>& dispatch_table();
}
namespace atan {
const common::OpDescriptor<1>& dispatch_table();
}
namespace floor {
const common::OpDescriptor<1>& dispatch_table();
}
namespace ceil {
const common::OpDescriptor<1>& dispatch_table();
}
namespace round {
const common::OpDescriptor<1>& dispatch_table();
}

}  // namespace nuv::ops::op1
