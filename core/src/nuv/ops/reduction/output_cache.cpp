// Whether a reduction read goes through the node-output cache, and the copy
// of the requested region out of a kept output.
#include "nuv/ops/reduction/output_cache.hpp"

#include <new>

#include "nuv/codec/read_context.hpp"
#include "nuv/error.hpp"
#include "nuv/ops/reduction/walk.hpp"
#include "nuv/util/checked.hpp"
#include "nuv/util/nd_copy.hpp"

namespace nuv::ops::reduction {

namespace {

using storage::IndexRange;

storage::RegionVec whole_region(std::span<const std::uint64_t> shape) {
  storage::RegionVec whole;
  for (auto e : shape)
    whole.push_back({0, e});
  return whole;
}

// Bit-identical results need every output element to see its elements in the
// same order whether its region or the whole output is read; the chunk shape
// follows the region, so that is not a given with several reduced axes.
bool folds_alike(const CacheableReduction& node, storage::Region region) {
  const auto input_shape = node.input.shape();
  const auto whole = whole_region(node.shape);
  const DimDyn request_chunk = chunk_shape_for(
      node.input, node.reduced, input_region_of(input_shape, node.reduced, region).span());
  const DimDyn whole_chunk = chunk_shape_for(
      node.input, node.reduced, input_region_of(input_shape, node.reduced, whole.span()).span());
  return same_fold_order(input_shape, node.reduced, request_chunk.span(), whole_chunk.span());
}

void copy_region(const std::byte* whole, std::span<const std::uint64_t> shape,
                 std::uint64_t itemsize, storage::Region region, std::span<std::byte> out) {
  const DimDyn whole_strides = storage::contiguous_strides(shape, itemsize);
  DimDyn extents;
  const std::byte* src = whole;
  for (std::size_t k = 0; k < region.size(); ++k) {
    extents.push_back(region[k].len());
    src += region[k].start * whole_strides[k];
  }
  const DimDyn out_strides = storage::contiguous_strides(extents.span(), itemsize);
  nd_copy(src, out.data(), extents.span(), whole_strides.span(), out_strides.span(), itemsize);
}

}  // namespace

bool read_through_output_cache(const CacheableReduction& node, storage::Region region,
                               std::span<std::byte> out, storage::ReadContext& ctx,
                               const FoldRegion& fold) {
  codec::NodeOutputCache* const cache = ctx.node_outputs();
  if (cache == nullptr) return false;
  const auto whole_count = try_product(node.shape);
  if (!whole_count || *whole_count == storage::region_nitems(region)) return false;
  if (*whole_count > codec::NodeOutputCache::kMaxOutputBytes / node.bytes_per_element) {
    return false;
  }
  if (!folds_alike(node, region)) return false;
  const std::byte* whole = cache->find(node.id, 0);
  if (whole == nullptr) {
    // A request of half the output or more folds the whole at most twice its
    // own cost and spares the rest (materialising a result a little larger
    // than a read size asks in two halves); a smaller one folds alone unless
    // the node was asked before.
    const bool most = storage::region_nitems(region) >= *whole_count - *whole_count / 2;
    const auto noted = cache->note(node.id);
    if (noted == codec::NodeOutputCache::Note::Refused) return false;
    if (noted != codec::NodeOutputCache::Note::Again && !most) return false;
    // Folded outside the cache: the input's own reads may use it meanwhile.
    AlignedBytes bytes(128);
    try {
      bytes.resize_uninit(*whole_count * node.itemsize);
      const storage::RegionVec all = whole_region(node.shape);
      fold(all.span(), bytes.span());
    } catch (const Error&) {
      // The failure may lie outside the request (a zero divisor in another
      // column): the request is folded alone, and fails or not as it would.
      cache->refuse(node.id);
      return false;
    } catch (const std::bad_alloc&) {
      cache->refuse(node.id);
      return false;
    }
    whole = cache->store(node.id, 0, std::move(bytes));
  }
  copy_region(whole, node.shape, node.itemsize, region, out);
  return true;
}

}  // namespace nuv::ops::reduction
