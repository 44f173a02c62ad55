// The cast step of compact, by the rule of astype.
#pragma once

#include "nuv/array.hpp"
#include "util/ref.hpp"

namespace nuv::py {

// The source converted to the element type a `dtype` argument names (anything
// numpy.dtype accepts, except None: TypeError).
nuv::Array cast_for_compact(nuv::Array source, PyObject* dtype);

}  // namespace nuv::py
