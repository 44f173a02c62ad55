// The module function dtype_sub_field(array, sub_field).
#pragma once

#include "util/ref.hpp"

namespace nuv::py {

extern PyMethodDef dtype_sub_field_def;

}  // namespace nuv::py
