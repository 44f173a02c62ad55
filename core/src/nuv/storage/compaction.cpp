// Compaction: geometry, the chunk walk, zero-padded blocks and their encoding.
#include "nuv/storage/compaction.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "nuv/shape/iter/block.hpp"
#include "nuv/shape/iter/nd.hpp"
#include "nuv/shape/nd_copy.hpp"
#include "nuv/shape/scale_read_shape.hpp"
#include "nuv/storage/compressed.hpp"
#include "nuv/storage/index_map.hpp"
#include "nuv/util/checked.hpp"
#include "nuv/util/interrupt.hpp"

namespace nuv::storage {

void CompactionPlan::set_chunk_blocks(std::span<const std::uint64_t> blocks) {
  if (blocks.size() != shape.size()) contract_violation("chunk blocks differ in length from shape");
  chunk_blocks = DimDyn(blocks);
  chunk_shape.clear();
  for (std::size_t k = 0; k < shape.size(); ++k) {
    if (blocks[k] == 0 || blocks[k] > std::max<std::uint64_t>(block_grid[k], 1)) {
      contract_violation("chunk blocks outside the block grid");
    }
    // K_k <= G_k, so C_k < e_k + B_k.
    chunk_shape.push_back(mul_or_raise(blocks[k], block_shape[k], "chunk extent"));
  }
}

CompactionPlan plan_compaction(const ArrayStorageAny& source, const ArrayParams& params) {
  const std::uint64_t itemsize = source.dtype().itemsize();
  if (itemsize == 0) throw Error(ErrorKind::InvalidArgument, "cannot compact elements of 0 bytes");
  ArrayParams tuned = params;
  tuned.fill_unset_from_storage(source);
  tuned.tune(source.shape(), source.dtype());

  CompactionPlan plan;
  plan.shape = source.dim();
  plan.block_shape = *tuned.block_shape;
  plan.block_shape_tag = *tuned.block_shape_tag;
  plan.block_size = *tuned.block_size;
  plan.read_size = *tuned.read_size;
  plan.codec = tuned.codec.value_or(codec::EncoderParams{});
  const std::size_t n = plan.shape.size();

  // Tuning refused blocks of 2^32 bytes or more already; this gives the sizes.
  plan.block_bytes = encodable_block_bytes(plan.block_shape, itemsize);
  plan.block_elements = static_cast<std::uint32_t>(plan.block_bytes / itemsize);

  for (std::size_t k = 0; k < n; ++k) {
    plan.block_grid.push_back(ceil_div(plan.shape[k], plan.block_shape[k]));
  }
  plan.nblocks = block_count(plan.block_grid.span());
  plan.grid_strides = contiguous_strides(plan.block_grid.span(), 1);

  // Chunks are whole blocks: as many as one source block spans, scaled
  // towards what one read of the source yields.
  const BlockShape& source_blocks = source.block_shape();
  DimDyn chunk_blocks;
  for (std::size_t k = 0; k < n; ++k) {
    chunk_blocks.push_back(std::max<std::uint32_t>(source_blocks[k] / plan.block_shape[k], 1));
  }
  const std::uint64_t target =
      std::max<std::uint64_t>(source.codec_spec().read_size / plan.block_bytes, 1);
  scale_read_shape(chunk_blocks, plan.block_grid.span(), plan.block_grid.span(), target, 0, n);
  plan.set_chunk_blocks(chunk_blocks.span());
  // The chunk buffer must be addressable.
  mul_or_raise(product_or_raise(plan.chunk_shape, "chunk element count"), itemsize,
               "chunk byte size");
  return plan;
}

namespace {

// The blocks of a compressed source read whole that encoding would reproduce
// byte for byte: the same grid and dtype, and blocks this process encoded
// from zero-padded data with the plan's settings. Copying them skips a decode
// and an encode per block. Blocks from an archive never qualify: its level
// and padding are unknown, and copying would pass a corrupt block on where
// decoding would have refused it.
// `same_grid`: the source has the plan's shape too, not only its blocks.
const BlockTable* copyable_blocks(const ArrayStorageAny& source, const CompactionPlan& plan,
                                  bool same_grid = true) {
  const ArrayBlockTableStorageBase* compact = source.as_compact();
  if (compact == nullptr) return nullptr;
  const BlockTable& table = compact->table();
  const bool same =
      table.encoded_with() == plan.codec && source.block_shape() == plan.block_shape &&
      table.block_size() == plan.block_elements &&
      (!same_grid || table.nblocks() == plan.nblocks) && table.dtype() == source.dtype();
  return same ? &table : nullptr;
}

// The stored block of a compressed node below the views of `source` (a part
// of a join, a slice on block edges) that holds exactly `block` of `source`,
// unchanged: the same values, padded where the plan's block would be, so its
// bytes are those encoding the block would give. Empty where there is none.
std::span<const std::byte> encoded_block_below(const ArrayStorageAny& source, Region block,
                                               const CompactionPlan& plan) {
  const std::optional<std::vector<MappedBox>> boxes = map_to_bottom(source, block, 1);
  if (!boxes || boxes->size() != 1) return {};
  const MappedBox& nest = boxes->front();
  const std::size_t n = block.size();
  if (nest.node == nullptr || nest.node->ndim() != n) return {};
  const ArrayStorageAny& node = *nest.node;
  const BlockTable* table = copyable_blocks(node, plan, /*same_grid=*/false);
  if (table == nullptr) return {};
  // Each axis of the block runs along the same axis below, step 1.
  for (const MappedLoop& loop : nest.loops) {
    if (loop.extent <= 1) continue;
    if (loop.axis != loop.top_axis || loop.step != 1 || loop.top_step != 1 ||
        loop.extent != block[loop.top_axis].len()) {
      return {};
    }
  }
  std::uint64_t number = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint64_t b = plan.block_shape[k];
    if (nest.start[k] < 0) return {};
    const auto start = static_cast<std::uint64_t>(nest.start[k]);
    const std::uint64_t stored_end = std::min(start + b, node.shape()[k]);
    if (start % b != 0 || start + block[k].len() != stored_end) return {};
    number = number * ceil_div(node.shape()[k], b) + start / b;
  }
  return table->encoded_block(number);
}

// Whether any block of `source` may be a stored block below its views: every
// node at the bottom of them is compressed with the plan's blocks and
// settings. Asked once a walk, so that views with nothing to copy (a
// transpose of an array in memory, a deep chain) cost no mapping per chunk.
bool copies_below_views(const ArrayStorageAny& source, Region whole, const CompactionPlan& plan) {
  // Joins of more parts than this are encoded as before.
  constexpr std::size_t kMostParts = 64;
  const std::optional<std::vector<MappedBox>> boxes = map_to_bottom(source, whole, kMostParts);
  return boxes && !boxes->empty() && std::ranges::all_of(*boxes, [&](const MappedBox& box) {
           return box.node != nullptr && box.node->ndim() == whole.size() &&
                  copyable_blocks(*box.node, plan, /*same_grid=*/false) != nullptr;
         });
}

// Copied blocks that follow one another in the source's memory, gathered so
// that the sink can take each run at once.
class AdjacentBlocks {
 public:
  explicit AdjacentBlocks(BlockTableBuilder& sink) : sink_(sink) {}
  void add(std::uint64_t index, std::span<const std::byte> encoded) {
    if (!indices_.empty() && (encoded.data() != start_ + bytes_ || bytes_ >= kMaxRunBytes)) flush();
    if (indices_.empty()) start_ = encoded.data();
    indices_.push_back(index);
    lengths_.push_back(encoded.size());
    bytes_ += encoded.size();
  }
  void flush() {
    if (indices_.empty()) return;
    sink_.write_adjacent_blocks(indices_, lengths_, {start_, bytes_});
    indices_.clear();
    lengths_.clear();
    bytes_ = 0;
  }

 private:
  // Long enough that a write's fixed cost vanishes, short enough to give way
  // to a check for interrupts now and then.
  static constexpr std::uint64_t kMaxRunBytes = std::uint64_t{16} << 20;
  BlockTableBuilder& sink_;
  std::vector<std::uint64_t> indices_;
  std::vector<std::uint64_t> lengths_;
  const std::byte* start_ = nullptr;
  std::uint64_t bytes_ = 0;
};

}  // namespace

void write_compacted_blocks(const ArrayStorageAny& source, const CompactionPlan& plan,
                            ReadContext& ctx, BlockTableBuilder& sink,
                            std::span<const std::uint64_t> order) {
  // A deep chain that nested walks would read again at every level is read
  // from the bottom first (ReadJob::read_from_bottom); its chunks then come
  // from that copy.
  ReadJob* job = ctx.job();
  const RegionVec whole = full_region(plan.shape.span());
  const ArrayStorageAny* copy =
      job != nullptr ? job->read_from_bottom(source, region_nitems(whole.span()), ctx) : nullptr;
  const ArrayStorageAny& values = copy != nullptr ? *copy : source;
  const std::size_t n = plan.shape.size();
  const PlannedWalk planned(ctx, {plan.shape.span(), whole.span(), plan.chunk_shape.span(), order});
  const Dtype& dtype = source.dtype();
  const std::uint64_t itemsize = dtype.itemsize();
  const std::uint64_t alignment = std::max<std::uint64_t>(dtype.alignment(), 128);
  codec::Encoder encoder(plan.codec, dtype);

  DimDyn block_extents;
  for (auto b : plan.block_shape)
    block_extents.push_back(b);
  const DimDyn block_strides = contiguous_strides(block_extents.span(), itemsize);

  const BlockTable* copied = copyable_blocks(source, plan);
  AdjacentBlocks copies(sink);
  AlignedBytes chunk_buffer(alignment), block_buffer(alignment), encoded(alignment);
  const bool raw = sink.takes_raw_blocks();
  if (!raw) encoded.resize_uninit(codec::Encoder::encode_bound(plan.block_bytes));
  // Hands the block in block_buffer to the sink.
  const auto emit = [&](std::uint64_t number) {
    // Blocks reach the sink in number order, copied ones before.
    copies.flush();
    if (raw) {
      sink.write_block(number, block_buffer.span());
      return;
    }
    const std::uint64_t length = encoder.encode(block_buffer.span(), encoded.span());
    sink.write_block(number, encoded.span().first(length));
  };

  // Copies the stored blocks below views for a chunk, where every block of
  // it has one (encoded_block_below); false, having copied nothing, else.
  const bool through_views = copied == nullptr && copy == nullptr && !raw &&
                             index_mapped(source) != nullptr &&
                             copies_below_views(source, whole.span(), plan);
  std::vector<std::pair<std::uint64_t, std::span<const std::byte>>> below;
  const auto copy_below = [&](Region chunk, std::uint64_t base) {
    below.clear();
    DimDyn first, count;
    for (std::size_t k = 0; k < n; ++k) {
      first.push_back(0);
      count.push_back(ceil_div(chunk[k].len(), block_extents[k]));
    }
    RegionVec block;
    block.resize(n);
    NdIter blocks(first.span(), count.span());
    while (blocks.next()) {
      std::uint64_t number = base;
      for (std::size_t k = 0; k < n; ++k) {
        const std::uint64_t start = chunk[k].start + blocks.index()[k] * block_extents[k];
        block[k] = {start, std::min(start + block_extents[k], chunk[k].end)};
        number += blocks.index()[k] * plan.grid_strides[k];
      }
      const std::span<const std::byte> encoded = encoded_block_below(source, block.span(), plan);
      if (encoded.empty()) return false;
      below.emplace_back(number, encoded);
    }
    for (const auto& [number, encoded] : below)
      copies.add(number, encoded);
    return true;
  };

  DimDyn origin;
  origin.resize(n);
  RegionVec region;
  region.resize(n);
  // The chunk grid with its axes in walk order.
  DimDyn walk_axes, grid;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t k = order.empty() ? i : order[i];
    walk_axes.push_back(k);
    grid.push_back(ceil_div(plan.shape[k], plan.chunk_shape[k]));
  }
  DimDyn c, chunk_extents;
  c.resize(n);
  chunk_extents.resize(n);
  NdIter chunks(origin.span(), grid.span());
  while (chunks.next()) {
    check_interrupt();
    std::uint64_t base = 0;  // number of the chunk's first block
    for (std::size_t i = 0; i < n; ++i) {
      const auto k = static_cast<std::size_t>(walk_axes[i]);
      c[k] = chunks.index()[i];
      const std::uint64_t start = c[k] * plan.chunk_shape[k];
      chunk_extents[k] = std::min(plan.chunk_shape[k], plan.shape[k] - start);
      region[k] = {start, start + chunk_extents[k]};
      base += c[k] * plan.chunk_blocks[k] * plan.grid_strides[k];
    }
    // Blocks that are stored blocks of compressed nodes below views (the
    // parts of a join on block edges) are copied, where all of a chunk's are.
    if (through_views && copy_below(region.span(), base)) continue;
    // A chunk that is exactly one full block is read straight into the block
    // buffer: same bytes, one copy fewer.
    if (!copied && chunk_extents == block_extents) {
      std::uint64_t number = base;
      block_buffer.resize_uninit(plan.block_bytes);
      values.read_data(region.span(), block_buffer.span(), ctx);
      emit(number);
      continue;
    }
    if (!copied) {
      chunk_buffer.resize_uninit(region_nitems(region.span()) * itemsize);
      values.read_data(region.span(), chunk_buffer.span(), ctx);
    }
    const DimDyn chunk_strides = contiguous_strides(chunk_extents.span(), itemsize);
    // A raw sink takes a whole block that is one run of the chunk from where
    // it lies.
    const bool block_is_run = raw && whole_block_is_run(block_extents.span(), chunk_extents.span());

    BlockOverlapWalk blocks(origin.span(), chunk_extents.span(), block_extents.span());
    while (blocks.next()) {
      const DimDyn& j = blocks.index();
      std::uint64_t number = base;
      for (std::size_t k = 0; k < n; ++k)
        number += j[k] * plan.grid_strides[k];
      // Same walk, so the copied blocks land in the order encoding gives.
      if (copied) {
        copies.add(number, copied->encoded_block(number));
        continue;
      }
      const std::byte* src = chunk_buffer.data();
      for (std::size_t k = 0; k < n; ++k)
        src += j[k] * plan.block_shape[k] * chunk_strides[k];
      if (block_is_run && blocks.whole()) {
        sink.write_block(number, {src, plan.block_bytes});
        continue;
      }
      block_buffer.resize_uninit(plan.block_bytes);
      // Padding cells must be zeros; full blocks are overwritten completely.
      if (!blocks.whole()) std::memset(block_buffer.data(), 0, plan.block_bytes);
      nd_copy(src, block_buffer.data(), blocks.size().span(), chunk_strides.span(),
              block_strides.span(), itemsize);
      emit(number);
    }
  }
  copies.flush();
}

ArrayStorageAny compact_in_memory(const ArrayStorageAny& source, const ArrayParams& params,
                                  ReadContext& ctx) {
  return compact_as_planned(source, plan_compaction(source, params), ctx);
}

ArrayStorageAny compact_as_planned(const ArrayStorageAny& source, const CompactionPlan& plan,
                                   ReadContext& ctx, std::span<const std::uint64_t> order) {
  OwnedBlockTableBuilder builder(plan.nblocks, plan.block_elements, source.dtype(),
                                 plan.codec.filters);
  write_compacted_blocks(source, plan, ctx, builder, order);
  ArraySpecOwned spec(CodecSpec{plan.block_size, plan.read_size, plan.codec},
                      BlockLayout{plan.block_shape, plan.block_shape_tag});
  BlockTable table = std::move(builder).finalize();
  table.set_encoded_with(plan.codec);
  return make_any<Compact>(std::move(table), plan.shape, std::move(spec));
}

}  // namespace nuv::storage
