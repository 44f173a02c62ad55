// The body every binary element-wise operation shares: convert, broadcast,
// dispatch, wrap.
#pragma once

#include "nuv/ops/common/dispatch.hpp"
#include "util/ref.hpp"

namespace nuv::py {

// A new Array over the node the table's first admitting entry builds for a and
// b (any Python values). Raises the operand conversion errors (a's first),
// RuntimeError for shapes that do not broadcast and for the dispatch error.
Ref dispatch_binary(const ops::common::OpDescriptor<2>& table, PyObject* a, PyObject* b);

}  // namespace nuv::py
