// The Array's members that refuse a NumPy habit with a note (refusals.cpp).
#pragma once

#include "util/ref.hpp"

namespace nuv::py {

// Wraps the Array's __array_ufunc__ so that an instance reads it as None while
// NumPy, which looks it up on the type, calls the method. Throws PyErrorSet.
void hide_array_ufunc_from_instances(PyTypeObject* array);

}  // namespace nuv::py
