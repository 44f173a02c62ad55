// The reductions' re-insertion of reduced axes for keepdims. Their tables
// (one per reduction, built on first use) are registered by name:
// ops/registry.hpp.
#pragma once

#include <cstdint>
#include <span>

#include "nuv/ops/common/dispatch.hpp"
#include "nuv/ops/reduction/args.hpp"

namespace nuv::ops::reduction {

// The reduced axes back as length-1 axes at their input positions. `axes` are
// the ones the reduction accepted (distinct, below the input's ndim).
storage::ArrayStorageAny keepdims_after_reduction(storage::ArrayStorageAny reduced,
                                                  std::span<const std::uint64_t> axes);

}  // namespace nuv::ops::reduction
