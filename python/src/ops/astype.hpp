// astype: the element-type cast rule and the body of the astype operation.
#pragma once

#include "nuv/array.hpp"
#include "nuv/dtype.hpp"
#include "util/ref.hpp"

namespace nuv::py {

// The cast rule of astype, Array.astype, compact(dtype=...) and operation
// dispatch: the array itself when its dtype equals `target`, a lazy cast node
// for a pair of the cast table, else TypeError "Unsupported cast from {} to {}"
// (raised as PyErrorSet). Reads nothing.
nuv::Array astype_impl(nuv::Array array, const Dtype& target);

// The element type a `dtype` argument names: anything numpy.dtype accepts,
// except None (TypeError).
Dtype dtype_argument(PyObject* dtype);

// Body of astype and Array.astype: a new Array object in every case.
Ref astype(PyObject* array, PyObject* dtype);

// compact's cast step: the source converted to the `dtype` argument.
nuv::Array cast_for_compact(nuv::Array source, PyObject* dtype);

}  // namespace nuv::py
