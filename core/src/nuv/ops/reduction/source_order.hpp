// The reduction's side of a read in the sources' own order: how a kind folds
// the lines of elements the running job hands over. Reductions over views
// that remap positions (a stack, a reshape, a repeat) use it where it keeps
// their fold order; the job plans the walk.
#pragma once

#include <functional>
#include <span>

#include "nuv/storage/any.hpp"
#include "nuv/storage/read_context.hpp"

namespace nuv::ops::reduction {

using storage::FoldLine;
using storage::LineFold;

// See storage::ReadJob::plan_in_source_order; none where no job runs.
inline storage::SourceOrderRun plan_in_source_order(const storage::ArrayStorageAny& input,
                                                    std::span<const bool> reduced,
                                                    storage::Region region,
                                                    const storage::ReadContext& ctx) {
  const storage::ReadJob* job = ctx.job();
  return job != nullptr ? job->plan_in_source_order(input, reduced, region) : nullptr;
}

}  // namespace nuv::ops::reduction
