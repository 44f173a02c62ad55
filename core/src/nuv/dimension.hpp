// Now in nuv/shape/dimension.hpp: this path stays only until the includes of read/ (and
// python/src/util/axis.cpp) name the new one.
#pragma once

#include "nuv/shape/dimension.hpp"
