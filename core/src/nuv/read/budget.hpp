// The memory a planned read may hold beyond its inputs and its result, by
// default; a job holds the budget its reads take from (read/job.hpp).
#pragma once

#include <cstdint>

#include "nuv/storage/read_context.hpp"

namespace nuv::read {

using storage::kMemoryBudget;

}  // namespace nuv::read
