// The module functions that turn any value into an Array: asarray and compact.
#pragma once

#include "nuv/array.hpp"
#include "util/ref.hpp"

namespace nuv::py {

// An Array for any value: an Array itself, else a new one over the operand.
Ref asarray(PyObject* value);
// The core array behind asarray(value).
nuv::Array any_to_core_array(PyObject* value);

// Body of the module function and of Array.compact. `dtype`, `params` and
// `context` are the arguments as given (NULL or None when absent); `call`
// names the Python call for NUV_EXPLAIN.
Ref compact(PyObject* array, PyObject* dtype, PyObject* params, PyObject* context,
            const char* call);

}  // namespace nuv::py
