// Identities of reduction nodes for the outputs a job keeps; values handed
// to a view in a chain read.
#include "nuv/storage/read_context.hpp"

#include <atomic>

#include "nuv/storage/core.hpp"

namespace nuv::storage {

std::uint64_t ReductionOutputStore::new_node_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

void ReadContext::hand_box(const ArrayStorage& operand, std::span<const IndexRange> box,
                           codec::TmpBuf values) {
  handed_boxes_.push_back({region_starts(box), region_ends(box), std::move(values)});
  boxed_operand_ = &operand;
}

}  // namespace nuv::storage
