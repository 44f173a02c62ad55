// The reduction outputs one job keeps (storage::ReductionOutputStore, whose
// code is here: it writes bands through to the job's temporary files).
#pragma once

#include "nuv/storage/read_context.hpp"

namespace nuv::read {

using ReductionOutputs = storage::ReductionOutputStore;

}  // namespace nuv::read
