// The module's package documentation, shared with the type-stub records.
#pragma once

namespace nuv::py {

extern const char* const module_doc;

}  // namespace nuv::py
