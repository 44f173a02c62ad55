// Whether a reduction read goes through the job's kept outputs, how a whole
// output is computed (into memory, or compressed past the budget), and the
// copy of the requested region out of it.
#include "nuv/ops/reduction/output_cache.hpp"

#include <new>

#include "nuv/error.hpp"
#include "nuv/ops/reduction/walk.hpp"
#include "nuv/shape/nd_copy.hpp"
#include "nuv/storage/compaction.hpp"
#include "nuv/storage/read_context.hpp"
#include "nuv/util/allocation.hpp"
#include "nuv/util/checked.hpp"

namespace nuv::ops::reduction {

namespace {

storage::RegionVec whole_region(std::span<const std::uint64_t> shape) {
  storage::RegionVec whole;
  for (auto e : shape)
    whole.push_back({0, e});
  return whole;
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

using FillRegion = std::function<void(storage::Region, std::span<std::byte>)>;

// The node's output as compaction reads it into a temporary, region by region.
class OutputSource final : public storage::ArrayStorage {
 public:
  OutputSource(const CacheableReduction& node, FillRegion fill)
      : node_(node), fill_(std::move(fill)) {}

  void read_data(storage::Region region, std::span<std::byte> out,
                 storage::ReadContext&) const override {
    if (storage::check_read_request(region, node_.shape, node_.dtype, out) == 0) return;
    fill_(region, out);
  }
  std::span<const std::uint64_t> shape() const override { return node_.shape; }
  const Dtype& dtype() const override { return node_.dtype; }
  storage::ArraySpec spec() const override { return node_.spec; }

 private:
  const CacheableReduction& node_;
  FillRegion fill_;
};

// The whole output in a compressed temporary of the node's own layout, at
// the fastest level: its bytes never leave the job.
std::shared_ptr<const storage::ArrayStorage> compress(const CacheableReduction& node,
                                                      FillRegion fill, storage::ReadContext& ctx) {
  const storage::ArrayStorageAny source(
      std::make_shared<const OutputSource>(node, std::move(fill)));
  storage::ArrayParams params;
  params.set_level(1);
  return storage::compact_in_memory(source, params, ctx).node();
}

void serve(const storage::ReductionOutputStore::Kept& kept, const CacheableReduction& node,
           storage::Region region, std::span<std::byte> out, storage::ReadContext& ctx) {
  if (kept.compressed != nullptr) {
    kept.compressed->read_data(region, out, ctx);
  } else {
    copy_region(kept.bytes, node.shape, node.dtype.itemsize(), region, out);
  }
}

}  // namespace

bool read_through_output_cache(const CacheableReduction& node, storage::Region region,
                               std::span<std::byte> out, storage::ReadContext& ctx,
                               const FoldRegion& fold) {
  if (ctx.job() == nullptr) return false;
  storage::ReductionOutputStore* const outputs = &ctx.job()->reduction_outputs();
  const auto whole_count = try_product(node.shape);
  if (!whole_count) return false;
  const auto output_bytes = checked_mul(*whole_count, node.dtype.itemsize());
  const auto fold_bytes = checked_mul(*whole_count, node.bytes_per_element);
  if (!output_bytes || !fold_bytes) return false;

  // Bit-identical results need every output element to meet its elements in
  // the order the request alone would hand them over: the whole output is
  // folded in the request's order and kept under it.
  const auto input_shape = node.input.shape();
  const DimDyn request_chunk = chunk_shape_for(
      node.input, node.reduced, input_region_of(input_shape, node.reduced, region).span());
  const DimDyn order = fold_order_key(input_shape, node.reduced, request_chunk.span());
  storage::ReductionOutputStore::Kept kept = outputs->find(node.id, order.span());
  if (kept.bytes == nullptr && kept.compressed == nullptr) {
    // A request of half the output or more folds the whole at most twice its
    // own cost and spares the rest (materialising a result a little larger
    // than a read size asks in two halves); a smaller one folds alone unless
    // the node was asked before.
    using Note = storage::ReductionOutputStore::Note;
    const std::uint64_t items = storage::region_nitems(region);
    DimDyn start, end;
    for (auto r : region) {
      start.push_back(r.start);
      end.push_back(r.end);
    }
    const auto noted = outputs->note(node.id, start.span(), end.span(), items, *whole_count);
    if (noted == Note::Refused) return false;
    const bool most = items >= *whole_count - *whole_count / 2;
    const bool in_memory = outputs->fits_in_memory(*fold_bytes);
    if (noted == Note::First && !most) return false;
    // Where parts cut across the input's sources, a second part means a read
    // of the whole in parts (a materialisation): fold it at once.
    const bool at_once = node.whole_at_once && in_memory;
    // A large output is kept only for reads that come back to it.
    const bool small = *output_bytes <= storage::ReductionOutputStore::kSmallOutputBytes;
    if (!small && noted != Note::Repeated && !at_once) return false;
    const bool whole_request = items == *whole_count;
    // A temporary costs a compression, and memory as large as the output
    // compresses to: only once the tree has read the output more than twice
    // over, which folding each request alone would keep on doing.
    const std::uint64_t asked = outputs->items_asked(node.id);
    if (!in_memory && (asked <= *whole_count || asked - *whole_count <= *whole_count)) {
      return false;
    }
    const storage::RegionVec all = whole_region(node.shape);
    const DimDyn whole_chunk = chunk_shape_for(
        node.input, node.reduced, input_region_of(input_shape, node.reduced, all.span()).span());
    const DimDyn& chunk = fold_order_key(input_shape, node.reduced, whole_chunk.span()) == order
                              ? whole_chunk
                              : request_chunk;
    // Computed outside the store: the input's own reads may use it meanwhile.
    try {
      if (in_memory) {
        AlignedBytes bytes(128);
        allocating(*output_bytes, "a reduction output",
                   [&] { bytes.resize_uninit(*output_bytes); });
        fold(all.span(), bytes.span(), chunk.span());
        kept.bytes = outputs->keep(node.id, order.span(), std::move(bytes));
      } else if (whole_request) {
        fold(all.span(), out, chunk.span());
        const auto copy = [&](storage::Region r, std::span<std::byte> o) {
          copy_region(out.data(), node.shape, node.dtype.itemsize(), r, o);
        };
        outputs->keep(node.id, order.span(), compress(node, copy, ctx));
        return true;
      } else {
        const auto fold_in_chunk = [&](storage::Region r, std::span<std::byte> o) {
          fold(r, o, chunk.span());
        };
        kept.compressed = outputs->keep(node.id, order.span(), compress(node, fold_in_chunk, ctx));
      }
    } catch (const Error&) {
      // The failure may lie outside the request (a zero divisor in another
      // column): the request is folded alone, and fails or not as it would.
      outputs->refuse(node.id);
      return false;
    } catch (const std::bad_alloc&) {
      outputs->refuse(node.id);
      return false;
    }
  }
  serve(kept, node, region, out, ctx);
  return true;
}

}  // namespace nuv::ops::reduction
