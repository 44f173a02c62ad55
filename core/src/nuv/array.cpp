// Compaction entry point and materialisation of a region into one buffer.
#include "nuv/array.hpp"

#include "nuv/read/compact.hpp"
#include "nuv/read/materialise.hpp"

namespace nuv {

Array Array::compact_with(const storage::ArrayParams& params, storage::ReadContext& ctx) const {
  return Array(read::compact(storage_, params, ctx));
}

void Array::to_ndarray_buf(storage::Region region, std::span<std::byte> out,
                           storage::ReadContext& ctx) const {
  read::materialise(storage_, region, out, ctx);
}

}  // namespace nuv
