// The module function where(condition, x, y).
#pragma once

#include "util/ref.hpp"

namespace nuv::py {

extern PyMethodDef where_def;

}  // namespace nuv::py
