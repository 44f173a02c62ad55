// Now in nuv/shape/nd_copy.hpp: this path stays only until the
// includes of read/ name the new one.
#pragma once

#include "nuv/shape/nd_copy.hpp"
