// The memory a planned read may hold beyond its inputs and its result: decoded
// blocks kept for a re-layout, reduction outputs kept for a tree, staging
// buffers. Past it, a plan goes through a temporary (a file for a re-layout,
// compressed for a reduction result) instead.
#pragma once

#include <cstdint>

namespace nuv::read {

inline constexpr std::uint64_t kMemoryBudget = std::uint64_t{160} << 20;

}  // namespace nuv::read
