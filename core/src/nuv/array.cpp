#include "nuv/array.hpp"

#include "nuv/storage/compaction.hpp"
#include "nuv/util/checked.hpp"
#include "nuv/util/iter/nd.hpp"
#include "nuv/util/nd_copy.hpp"

namespace nuv {

using storage::IndexRange;

Array Array::compact_with(storage::ArrayParams& params, storage::ReadContext& ctx) const {
  return Array(storage::compact_in_memory(storage_, params, ctx));
}

void Array::to_ndarray_buf(storage::Region region, std::span<std::byte> out,
                           storage::ReadContext& ctx) const {
  const Dtype& dtype = storage_.dtype();
  const std::uint64_t nitems = storage::check_read_request(region, storage_.shape(), dtype, out);
  const std::uint64_t itemsize = dtype.itemsize();
  const storage::ArraySpec spec = storage_.spec();
  if (out.size() <= spec.read_size() || nitems == 0) {
    storage_.read_data(region, out, ctx);
    return;
  }
  const std::size_t n = region.size();
  DimDyn extents;
  for (auto r : region) extents.push_back(r.len());
  const DimDyn chunk = spec.read_shape_heuristic_with_scale_order(
      extents.span(), storage_.shape(), static_cast<std::uint16_t>(itemsize), 0, n);
  const DimDyn out_strides = storage::contiguous_strides(extents.span(), itemsize);

  DimDyn first, stop;
  for (std::size_t k = 0; k < n; ++k) {
    first.push_back(region[k].start / chunk[k]);
    stop.push_back(ceil_div(region[k].end, chunk[k]));
  }
  codec::TmpBuf scratch = ctx.pool().get(0, dtype.alignment());
  NdIter it(first.span(), stop.span());
  storage::RegionVec sub;
  sub.resize(n);
  DimDyn sub_extents;
  sub_extents.resize(n);
  while (it.next()) {
    std::byte* dst = out.data();
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint64_t j = it.index()[k];
      const std::uint64_t lo = std::max(region[k].start, j * chunk[k]);
      const std::uint64_t hi = std::min(region[k].end, (j + 1) * chunk[k]);
      sub[k] = IndexRange{lo, hi};
      sub_extents[k] = hi - lo;
      dst += (lo - region[k].start) * out_strides[k];
    }
    scratch.resize(storage::region_nitems(sub.span()) * itemsize);
    storage_.read_data(sub.span(), scratch.span(), ctx);
    const DimDyn src_strides = storage::contiguous_strides(sub_extents.span(), itemsize);
    nd_copy(scratch.data(), dst, sub_extents.span(), src_strides.span(), out_strides.span(),
            itemsize);
  }
}

}  // namespace nuv
