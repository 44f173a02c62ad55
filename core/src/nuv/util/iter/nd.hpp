// Now in nuv/shape/iter/nd.hpp: this path stays only until the
// includes of read/ name the new one.
#pragma once

#include "nuv/shape/iter/nd.hpp"
