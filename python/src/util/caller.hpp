// Who called into the module: a note can then speak to the code that made the
// call (a library indexing the Array it was given) rather than to the user.
#pragma once

#include <string>

namespace nuv::py {

// The top-level package of the module whose Python code is running (the
// caller of the current built-in call), as "matplotlib" for
// "matplotlib.axes._base"; empty when there is no Python frame or no name.
std::string calling_package();

}  // namespace nuv::py
