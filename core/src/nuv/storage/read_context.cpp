// Identities of reduction nodes for the outputs a job keeps.
#include "nuv/storage/read_context.hpp"

#include <atomic>

namespace nuv::storage {

std::uint64_t ReductionOutputStore::new_node_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace nuv::storage
