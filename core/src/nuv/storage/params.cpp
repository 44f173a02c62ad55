// Completing, checking and freezing array parameters; the block-shape heuristic.
#include "nuv/storage/params.hpp"

#include <algorithm>
#include <bit>

#include "nuv/shape/scale_read_shape.hpp"
#include "nuv/storage/any.hpp"
#include "nuv/util/checked.hpp"
#include "nuv/util/cpu_cache.hpp"

namespace nuv::storage {

namespace {

// Turns a caller's partial array parameters into a complete block shape, block size and read size,
// and freezes them into the spec a node holds. The setters only record values; tune compares their
// lengths with the array, takes a byte budget from block_size or the L1 size, and either keeps an
// all-fixed shape or has choose_block_shape fill the open axes from last to first through
// block_len_wide. It writes the fields only after the resulting shape has passed its checks.
// into_spec runs tune on a copy, and default_leaf_spec goes through into_spec.
constexpr std::uint64_t kMaxBudgetExtent = std::uint64_t{1} << 30;
// Limits the minimum block to granule * 2^20, so on a very long axis it can stay below a sixteenth
// of the length.
constexpr unsigned kMaxMinimumBlocksShift = 20;
constexpr std::uint64_t kMaxBudgetsPerBlock = 16;

// The heuristic without the 32-bit narrowing, so that tune can report an
// extent that does not fit. Contract: granule >= 1, divisor >= 1.
std::uint64_t block_len_wide(std::uint64_t granule, std::uint64_t length,
                             std::uint64_t element_budget, std::uint64_t divisor) {
  // An axis of length 0 or 1 has one valid extent, 1, which is also what tune demands for an empty
  // axis.
  if (length < 2) return 1;
  // The divisor is the product of the extents already taken, so the quotient is what the budget
  // leaves for this axis. It can be 0, or less than one granule; the next line then makes m 1.
  std::uint64_t m = std::min({length, element_budget / divisor, kMaxBudgetExtent});
  m = std::max<std::uint64_t>(m / granule * granule, 1);
  if (m == length) return length;

  // Blocks no smaller than a sixteenth of the axis, so a long axis is not cut
  // into a huge number of tiny blocks...
  const std::uint64_t smallest = std::min(m, granule);
  std::uint64_t g = smallest;
  if (16 * g <= length) {
    // The shift takes g above length / 16, unless it is capped, and never above length / 8. For
    // length 1000 and g 1, the quotient is 62, its bit width 6, and g becomes 64.
    const unsigned bits = static_cast<unsigned>(std::bit_width(length / (16 * g)));
    g <<= std::min(bits, kMaxMinimumBlocksShift);
  }
  // ...but no larger than a few budgets, or the default block would grow with
  // the array and so would every random read and the memory of every job.
  // Only extents fixed by the caller can push a block past this.
  const std::uint64_t most = element_budget > UINT64_MAX / kMaxBudgetsPerBlock
                                 ? UINT64_MAX / divisor
                                 : kMaxBudgetsPerBlock * element_budget / divisor;
  // Rounding down keeps the limit on a granule boundary, and the floor of smallest keeps g from
  // becoming 0 when the limit is under one granule.
  g = std::min(g, std::max(most / granule * granule, smallest));
  // The minimum block wins over the budget. A length of 1000000 with granule 1, divisor 1 and a
  // budget of 4096 elements has m 4096 but g 65536, which is returned.
  if (g > m) return g;

  // The largest multiple of g within the budget whose last block wastes at
  // most an eighth of the axis.
  for (std::uint64_t k = m / g; k >= 2; --k) {
    // With length 1000, m 400 and g 64, the padding may be at most 125: 384 pads 152, 320 pads
    // 280, and 256 pads 24 and is taken.
    const std::uint64_t c = k * g;
    // The outer remainder turns a padding of c into 0 when c divides the length exactly.
    const std::uint64_t padding = (c - length % c) % c;
    if (padding <= length / 8) return c;
  }
  return g;
}

[[noreturn]] void raise_invalid_block_shape(std::span<const std::uint32_t> block,
                                            std::span<const std::uint64_t> shape) {
  Error e(ErrorKind::InvalidArgument,
          fmt::format("block_shape {} is invalid for array shape {}", debug_list(block),
                      shape_text(shape)));
  // The nearest shape within the bounds, as the example.
  BlockShape nearest;
  // Reads shape at every axis of block, so the two lengths must have been matched before. A block
  // of (0, 50) on shape (10, 20) suggests (1, 20).
  for (std::size_t i = 0; i < block.size(); ++i) {
    const std::uint64_t most = std::min<std::uint64_t>(std::max<std::uint64_t>(shape[i], 1),
                                                       UINT32_MAX);
    nearest.push_back(static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(block[i], 1, most)));
  }
  e.add_note(fmt::format("Each extent of a block is from 1 to the length of its axis (1 where "
                         "that is 0): for shape {}, such as {}.",
                         shape_tuple_text(shape), debug_list(nearest)));
  throw e;
}

// Steps through the axes from the last, as the budget left for the earlier
// axes depends on what the later ones took.
BlockShape choose_block_shape(const std::optional<BlockShape>& given, const BlockShapeTags& tags,
                              std::span<const std::uint64_t> shape, std::uint64_t itemsize,
                              std::uint64_t budget) {
  const std::size_t n = shape.size();
  BlockShape block;
  if (given) {
    block = *given;
    for (std::size_t i = 0; i < n; ++i) {
      // This extent becomes the granule that block_len_wide divides by. An axis tagged Any uses
      // granule 1 instead, so a zero there does no harm.
      if (tags[i] == BlockShapeTag::MultipleOf && block[i] == 0)
        raise_invalid_block_shape(block, shape);
    }
  } else {
    block.resize(n, 1);
  }
  require(itemsize != 0, ErrorKind::InvalidArgument,
          "block_shape cannot be chosen for an element type of item size 0");
  const std::uint64_t element_budget = budget / itemsize;
  std::uint64_t held = 1;
  // For shape (1000, 1000), 8-byte items and a budget of 32768 bytes there are 4096 elements to
  // spend. The last axis fits whole and takes 1000, which leaves 4 for the first; its minimum of
  // 64 exceeds that, so the block is (64, 1000).
  for (std::size_t i = n; i-- > 0;) {
    const bool chosen = !given || tags[i] != BlockShapeTag::Fixed;
    if (chosen) {
      // A zero product comes only from a zero fixed extent, which is invalid anyway.
      if (held == 0) raise_invalid_block_shape(block, shape);
      const std::uint64_t granule =
          (!given || tags[i] == BlockShapeTag::Any) ? 1 : std::uint64_t{block[i]};
      const std::uint64_t extent = block_len_wide(granule, shape[i], element_budget, held);
      // Only a granule of 4096 or more can get here, since m stops at 2^30 and the minimum block
      // at granule * 2^20.
      if (extent > UINT32_MAX) raise_invalid_block_shape(block, shape);
      block[i] = static_cast<std::uint32_t>(extent);
    }
    // Fixed extents are multiplied in as well, so they reduce what the axes before them may take.
    const auto next = checked_mul(held, block[i]);
    if (!next) raise_invalid_block_shape(block, shape);
    held = *next;
  }
  return block;
}

}  // namespace

std::string_view block_shape_tag_text(BlockShapeTag tag) {
  switch (tag) {
    case BlockShapeTag::Fixed:
      return "fixed";
    case BlockShapeTag::MultipleOf:
      return "multiple-of";
    case BlockShapeTag::Any:
      return "any";
  }
  contract_violation("invalid BlockShapeTag");
}

DimDyn ArraySpec::read_shape_heuristic_with_scale_order(std::span<const std::uint64_t> bound,
                                                        std::span<const std::uint64_t> full,
                                                        std::uint16_t itemsize,
                                                        std::size_t axis_begin,
                                                        std::size_t axis_end,
                                                        std::uint64_t min_target) const {
  const std::size_t n = full.size();
  // Fewer extents than block axes are accepted, and the leading axes of the block shape are then
  // used.
  if (n > block_shape().size()) {
    contract_violation("read_shape_heuristic: more extents than the block shape has axes");
  }
  DimDyn read;
  for (std::size_t i = 0; i < n; ++i)
    read.push_back(block_shape()[i]);
  // An item size of 0 counts as 1 to avoid dividing by zero. A read_size of 32768 with 8-byte
  // items aims at 4096 elements, or at min_target if that is larger.
  const std::uint64_t target =
      std::max<std::uint64_t>({read_size() / std::max<std::uint16_t>(itemsize, 1), min_target, 1});
  return scale_read_shape(read, bound, full, target, axis_begin, axis_end);
}

ArraySpec elementwise_spec(std::initializer_list<ArraySpec> operands) {
  // The result only points into the chosen operand's spec, so it is valid no longer than that
  // operand's node.
  for (const ArraySpec& spec : operands) {
    if (!spec.layout->from_broadcast) return spec;
  }
  return *operands.begin();
}

ArrayParams& ArrayParams::set_block_shape(std::span<const std::uint32_t> shape) {
  check_ndim(shape.size());
  block_shape = BlockShape(shape);
  return *this;
}

ArrayParams& ArrayParams::set_block_shape_tag(std::span<const BlockShapeTag> tags) {
  check_ndim(tags.size());
  block_shape_tag = BlockShapeTags(tags);
  return *this;
}

ArrayParams& ArrayParams::select_codec() {
  if (!codec) codec.emplace();
  return *this;
}

ArrayParams& ArrayParams::set_level(std::uint32_t level) {
  // Changed on a copy so that a refused level leaves `codec` unset.
  codec::EncoderParams updated = codec.value_or(codec::EncoderParams{});
  updated.set_level(level);
  codec = updated;
  return *this;
}

ArrayParams& ArrayParams::set_filters(std::span<const codec::Filter> filters) {
  // Works on a copy as set_level does, which also carries over the encoder settings made earlier.
  codec::EncoderParams updated = codec.value_or(codec::EncoderParams{});
  updated.set_filters(filters);
  codec = updated;
  return *this;
}

void ArrayParams::tune(std::span<const std::uint64_t> shape, const Dtype& dtype) {
  // The defaults follow the cache of the running machine, so the same call can choose other blocks
  // elsewhere.
  tune(shape, dtype, cpu_cache::cache_sizes().l1);
}

void ArrayParams::tune(std::span<const std::uint64_t> shape, const Dtype& dtype,
                       std::uint64_t l1_size, BlockLimit limit) {
  const std::size_t n = shape.size();
  check_ndim(n);
  require(!block_shape_tag || block_shape, ErrorKind::InvalidArgument,
          "block_shape_tag is specified but block_shape is not specified");
  BlockShapeTags tags;
  if (block_shape_tag) {
    tags = *block_shape_tag;
  } else {
    // Without given tags the tuned shape is recorded as Fixed, so tuning these parameters again
    // keeps it.
    tags.resize(n, BlockShapeTag::Fixed);
  }
  require(tags.size() == n, ErrorKind::InvalidArgument,
          "ndim does not match block_shape_tag length: expected {}, got {}", n, tags.size());
  const bool all_fixed = std::all_of(tags.begin(), tags.end(),
                                     [](BlockShapeTag t) { return t == BlockShapeTag::Fixed; });
  const std::uint64_t budget = block_size.value_or(l1_size);
  // Must come before choose_block_shape, which indexes the given shape by the array's axes.
  if (block_shape && block_shape->size() != n) {
    raise(ErrorKind::InvalidArgument, "ndim does not match block_shape length: expected {}, got {}",
          n, block_shape->size());
  }

  // An all-fixed shape bypasses the heuristic, and with it the refusal of item size 0. Any other
  // tag sends the whole shape through it.
  const bool keep_given = block_shape && all_fixed;
  const BlockShape block =
      keep_given ? *block_shape
                 : choose_block_shape(block_shape, tags, shape, dtype.itemsize(), budget);

  for (std::size_t i = 0; i < n; ++i) {
    // Applies to kept and chosen extents alike. An axis of length 0 still needs an extent of 1.
    if (block[i] == 0 || block[i] > std::max<std::uint64_t>(shape[i], 1)) {
      raise_invalid_block_shape(block, shape);
    }
  }
  // Called only for its exception; under Allow the byte count below may be missing.
  if (limit == BlockLimit::Refuse) encodable_block_bytes(block, dtype.itemsize());
  const auto bytes = block_bytes(block, dtype.itemsize());

  // A caller's block_size is kept even where it differs from the real size of the block. Otherwise
  // a kept shape reports its own bytes, saturated on overflow, and a chosen one reports the budget
  // it was chosen for.
  const std::uint64_t tuned_block_size = block_size   ? *block_size
                                         : keep_given ? bytes.value_or(UINT64_MAX)
                                                      : budget;
  block_size = std::max<std::uint64_t>(tuned_block_size, 1);
  read_size = std::max<std::uint64_t>(read_size.value_or(l1_size), 1);
  block_shape = block;
  block_shape_tag = tags;
}

ArraySpecOwned ArrayParams::into_spec(std::span<const std::uint64_t> shape, const Dtype& dtype,
                                      BlockLimit limit) const {
  // The caller's fields stay unset, so the same parameters can be used for arrays of other shapes.
  ArrayParams tuned = *this;
  tuned.tune(shape, dtype, cpu_cache::cache_sizes().l1, limit);
  return ArraySpecOwned(
      CodecSpec{*tuned.block_size, *tuned.read_size, tuned.codec.value_or(codec::EncoderParams{})},
      BlockLayout{*tuned.block_shape, *tuned.block_shape_tag});
}

void ArrayParams::fill_unset_from_storage(const ArrayStorageAny& source) {
  const ArraySpec spec = source.spec();
  if (!codec) codec = spec.codec();
  // A caller's block shape without tags means exactly that shape; the
  // source's tags (Any for a plain view) would let tuning replace it.
  if (!block_shape_tag && !block_shape) block_shape_tag = spec.block_shape_tag();
  if (!block_shape) block_shape = spec.block_shape();
  if (!block_size) block_size = spec.block_size();
  if (!read_size) read_size = spec.read_size();
}

std::uint32_t ArrayParams::block_len_heuristic(std::uint32_t granule, std::uint64_t length,
                                               std::uint64_t element_budget,
                                               std::uint64_t divisor) {
  // block_len_wide divides by both values without checking them.
  require(granule != 0 && divisor != 0, ErrorKind::InvalidArgument,
          "block_len_heuristic needs a granule and divisor of at least 1");
  const std::uint64_t extent = block_len_wide(granule, length, element_budget, divisor);
  require(extent <= UINT32_MAX, ErrorKind::InvalidArgument, "block extent {} does not fit 32 bits",
          extent);
  return static_cast<std::uint32_t>(extent);
}

std::optional<std::uint64_t> block_bytes(std::span<const std::uint32_t> block,
                                         std::uint64_t itemsize) {
  const auto elements = try_product(block);
  return elements ? checked_mul(*elements, itemsize) : std::nullopt;
}

std::uint64_t encodable_block_bytes(std::span<const std::uint32_t> block, std::uint64_t itemsize) {
  const auto bytes = block_bytes(block, itemsize);
  // The largest block accepted is 2^32 - 1 bytes: extents (65536, 8192) of 8-byte items make
  // exactly 2^32 and are refused.
  if (!bytes || *bytes > UINT32_MAX) {
    raise(ErrorKind::InvalidArgument,
          "block_shape {} with item size {} gives blocks of 2^32 bytes or more", debug_list(block),
          itemsize);
  }
  return *bytes;
}

ArraySpecOwned default_leaf_spec(std::span<const std::uint64_t> shape, const Dtype& dtype) {
  check_ndim(shape.size());
  ArrayParams params;
  params.block_shape.emplace().resize(shape.size(), 1);
  // Any makes tuning ignore the ones set above. The tag also stays in the spec, so parameters that
  // inherit both shape and tags from such a leaf are tuned afresh.
  params.block_shape_tag.emplace().resize(shape.size(), BlockShapeTag::Any);
  return params.into_spec(shape, dtype, ArrayParams::BlockLimit::Allow);
}

}  // namespace nuv::storage
