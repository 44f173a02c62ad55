// The message of a named allocation failure.
#include "nuv/util/allocation.hpp"

#include <fmt/format.h>

namespace nuv {

AllocationFailure::AllocationFailure(std::uint64_t bytes, std::string_view purpose)
    : message_(fmt::format("failed to allocate {} bytes for {}", bytes, purpose)) {}

}  // namespace nuv
