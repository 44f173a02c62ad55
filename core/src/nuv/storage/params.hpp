// Array parameters: what callers ask for (ArrayParams), what nodes keep
// (ArraySpecOwned) and lend (ArraySpec), and the block-shape tuning.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "nuv/codec/zstd.hpp"
#include "nuv/dtype.hpp"
#include "nuv/shape/dimension.hpp"

namespace nuv::storage {

class ArrayStorageAny;

enum class BlockShapeTag : std::uint8_t {
  Fixed = 0,
  MultipleOf = 1,
  Any = 2,
};
std::string_view block_shape_tag_text(BlockShapeTag tag);  // "fixed", "multiple-of", "any"

using BlockShapeTags = ArrayVec<BlockShapeTag, NDIM_MAX>;

struct CodecSpec {
  std::uint64_t block_size = 1;
  std::uint64_t read_size = 1;
  codec::EncoderParams codec;
};

struct BlockLayout {
  BlockShape block_shape;
  BlockShapeTags block_shape_tag;
  // Made up by a view that repeats its source along an axis: no stored blocks
  // follow it, so an element-wise node takes another operand's layout.
  bool from_broadcast = false;
  // Seen through a permutation that moves the last axis (the stored blocks
  // lie with their rows along another axis, so a reader writing rows cuts
  // them): the stored blocks' shape, in their own axes; empty otherwise.
  BlockShape stored_block_shape;
};

// What a node lends through `spec`: references valid while the node lives.
struct ArraySpec {
  const CodecSpec* codec_spec;
  const BlockLayout* layout;

  std::uint64_t block_size() const { return codec_spec->block_size; }
  std::uint64_t read_size() const { return codec_spec->read_size; }
  const BlockShape& block_shape() const { return layout->block_shape; }
  const BlockShapeTags& block_shape_tag() const { return layout->block_shape_tag; }
  const codec::EncoderParams& codec() const { return codec_spec->codec; }

  // The chunk shape for materialising a region: the block shape scaled towards
  // read_size / itemsize elements (at least `min_target`), widened over axes
  // [axis_begin, axis_end) from the last down.
  DimDyn read_shape_heuristic_with_scale_order(std::span<const std::uint64_t> bound,
                                               std::span<const std::uint64_t> full,
                                               std::uint16_t itemsize, std::size_t axis_begin,
                                               std::size_t axis_end,
                                               std::uint64_t min_target = 1) const;
};

// The spec an element-wise node lends: its first operand's whose layout is not
// made up by a broadcast, else the first one's. Contract: at least one spec.
ArraySpec elementwise_spec(std::initializer_list<ArraySpec> operands);

// The frozen parameters a node holds; the CodecSpec has an address of its own
// for the node's lifetime so a type-erased node can point at it.
class ArraySpecOwned {
 public:
  ArraySpecOwned(CodecSpec codec_spec, BlockLayout layout)
      : codec_spec_(std::make_unique<CodecSpec>(std::move(codec_spec))), layout_(layout) {}
  ArraySpecOwned(const ArraySpecOwned& other)
      : codec_spec_(std::make_unique<CodecSpec>(*other.codec_spec_)), layout_(other.layout_) {}
  ArraySpecOwned& operator=(const ArraySpecOwned&) = delete;
  ArraySpecOwned(ArraySpecOwned&&) = default;

  ArraySpec spec() const { return {codec_spec_.get(), &layout_}; }
  const CodecSpec& codec_spec() const { return *codec_spec_; }
  const BlockLayout& layout() const { return layout_; }

 private:
  std::unique_ptr<CodecSpec> codec_spec_;
  BlockLayout layout_;
};

// Caller-supplied parameters; every field optional. Setters throw and change
// nothing on failure.
struct ArrayParams {
  std::optional<std::uint64_t> block_size;
  std::optional<std::uint64_t> read_size;
  std::optional<BlockShape> block_shape;
  std::optional<BlockShapeTags> block_shape_tag;
  std::optional<codec::EncoderParams> codec;

  ArrayParams& set_block_shape(std::span<const std::uint32_t> shape);
  ArrayParams& set_block_shape_tag(std::span<const BlockShapeTag> tags);
  ArrayParams& select_codec();  // installs the default EncoderParams when unset
  ArrayParams& set_level(std::uint32_t level);
  ArrayParams& set_filters(std::span<const codec::Filter> filters);

  // What to do with a block of 2^32 bytes or more: refuse it where blocks are
  // encoded; keep it for leaves that are only read (their reads are chunked
  // from read_size, never whole blocks).
  enum class BlockLimit { Refuse, Allow };

  // Completes every field but `codec` for an array of `shape` and `dtype`.
  void tune(std::span<const std::uint64_t> shape, const Dtype& dtype);
  // As above with the L1 data cache size given: the default block and read
  // budget, so tuning can be reproduced on any machine.
  void tune(std::span<const std::uint64_t> shape, const Dtype& dtype, std::uint64_t l1_size,
            BlockLimit limit = BlockLimit::Refuse);
  // Tunes a copy and freezes it.
  ArraySpecOwned into_spec(std::span<const std::uint64_t> shape, const Dtype& dtype,
                           BlockLimit limit = BlockLimit::Refuse) const;
  // Fills every unset field from the source's spec; set fields stay.
  void fill_unset_from_storage(const ArrayStorageAny& source);

  static std::uint32_t block_len_heuristic(std::uint32_t granule, std::uint64_t length,
                                           std::uint64_t element_budget, std::uint64_t divisor);
};

// Bytes of one block of these extents, or nothing past 64 bits.
std::optional<std::uint64_t> block_bytes(std::span<const std::uint32_t> block,
                                         std::uint64_t itemsize);
// The same for a block that is to be encoded: blocks are addressed with 32-bit
// lengths and strides, so 2^32 bytes or more is refused (InvalidArgument).
std::uint64_t encodable_block_bytes(std::span<const std::uint32_t> block, std::uint64_t itemsize);

// The spec of leaves that have no layout of their own (plain views,
// constants): a block shape of 1 tagged Any on every axis, tuned.
ArraySpecOwned default_leaf_spec(std::span<const std::uint64_t> shape, const Dtype& dtype);

}  // namespace nuv::storage
