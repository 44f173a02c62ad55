// The `params` dictionary: block layout and codec settings asked for by the caller.
#pragma once

#include "nuv/storage/params.hpp"
#include "util/ref.hpp"

namespace nuv::py {

// `params` is NULL or a dict (the caller has checked the type). The dict is
// never modified. Raises TypeError / ValueError; the core setters' refusals
// surface as RuntimeError.
storage::ArrayParams resolve_array_params(PyObject* params);

}  // namespace nuv::py
