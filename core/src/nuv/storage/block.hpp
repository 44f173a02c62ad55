// Block tables: the encoded blocks of one array and where each one lies.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nuv/codec/zstd.hpp"
#include "nuv/dtype.hpp"
#include "nuv/storage/read_context.hpp"
#include "nuv/util/growable_bytes.hpp"

namespace nuv::storage {

// Two blocks per 24-byte entry, stored unchanged in archives (little-endian).
struct BlockLocationPair {
  std::uint64_t offset[2];
  std::uint32_t length[2];
};
static_assert(sizeof(BlockLocationPair) == 24);

inline std::uint64_t location_entry_count(std::uint64_t nblocks) {
  return nblocks / 2 + nblocks % 2;
}

// How notes name an archive: `text` is "the archive file '/data/a.nuv'" or
// "an archive from <object>"; offsets inside the archive are shown from
// `start` (where the archive begins in its file), or, for an archive in a
// stream, from where it started there.
struct ArchiveName {
  std::string text;
  std::uint64_t start = 0;
  bool in_stream = false;
  // "while {doing} {text} at byte offset {start + offset}", and
  // " (from where it started)" for a stream.
  std::string note(std::string_view doing, std::uint64_t offset) const;
};

// The archive a table was read from, and where its data section starts
// inside it: what a block that fails to decode is noted with.
struct BlockOrigin {
  ArchiveName archive;
  std::uint64_t data_offset = 0;
};

// Whether a whole block of `block` extents is one run of a row-major box of
// `box` extents: past its first axis longer than 1, it spans the box.
inline bool whole_block_is_run(std::span<const std::uint64_t> block,
                               std::span<const std::uint64_t> box) {
  std::size_t k = 0;
  while (k < block.size() && block[k] == 1)
    ++k;
  for (++k; k < block.size(); ++k)
    if (block[k] != box[k]) return false;
  return true;
}

// Blocks kept unencoded outside memory (the stage of a planned read): block
// i is the block's bytes at offset i x its size.
class RawBlockSource {
 public:
  virtual ~RawBlockSource() = default;
  // Throws Io when the bytes cannot be read.
  virtual void read(std::uint64_t offset, std::span<std::byte> out) const = 0;
  // The bytes from `offset` on, one piece after another, into `pieces`.
  virtual void read_pieces(std::uint64_t offset,
                           std::span<const std::span<std::byte>> pieces) const = 0;
};

// One table over bytes someone keeps alive: owned vectors, a memory map, or
// another table's bytes (a borrowed view shares its owner); or over raw
// blocks, which only read_block reads.
class BlockTable {
 public:
  // Throws InvalidArgument "block_size must be > 0".
  BlockTable(std::shared_ptr<const void> owner, std::span<const std::byte> data,
             std::span<const BlockLocationPair> locations, std::uint64_t nblocks,
             std::uint32_t block_size, Dtype dtype, codec::FilterList filters);
  BlockTable(std::shared_ptr<const RawBlockSource> raw, std::uint64_t nblocks,
             std::uint32_t block_size, Dtype dtype);

  // Decodes block `index` into `out` (exactly block_bytes() long). Throws
  // InvalidBufferSize for another length and InvalidArchive for a location
  // outside the data; never reads outside the data. A table read from an
  // archive notes its failures, here and in the two checks below, with the
  // archive, the block's index and its byte offset.
  void read_block(std::uint64_t index, std::span<std::byte> out, ReadContext& ctx) const;
  // The buffer-size check of read_block on its own.
  void check_block_buffer(std::uint64_t size) const;
  // The location and frame checks of read_block on their own, for callers
  // that take a buffer for the block first.
  void check_stored_block(std::uint64_t index) const;
  // The stored bytes of block `index`, with read_block's location checks.
  std::span<const std::byte> encoded_block(std::uint64_t index) const;
  // The settings with which this process's own compaction encoded every block
  // from zero-padded data; unknown for blocks from elsewhere (an archive
  // records neither the level nor what its padding held).
  const std::optional<codec::EncoderParams>& encoded_with() const { return encoded_with_; }
  void set_encoded_with(const codec::EncoderParams& params) { encoded_with_ = params; }
  // The raw blocks' source, or null for encoded blocks.
  const RawBlockSource* raw() const { return raw_.get(); }
  void set_origin(std::shared_ptr<const BlockOrigin> origin) { origin_ = std::move(origin); }
  // Process-wide identity of these bytes (shared by views of the table).
  std::uint64_t id() const { return id_; }
  // Decoded size of one block: block_size x item size.
  std::uint64_t block_bytes() const { return std::uint64_t{block_size_} * dtype_.itemsize(); }

  std::span<const std::byte> data() const { return data_; }
  std::span<const BlockLocationPair> locations() const { return locations_; }
  std::uint64_t nitems() const { return nitems_; }
  std::uint64_t nblocks() const { return nblocks_; }
  std::uint32_t block_size() const { return block_size_; }
  const Dtype& dtype() const { return dtype_; }
  const codec::FilterList& filters() const { return filters_; }

 private:
  std::shared_ptr<const void> owner_;
  std::shared_ptr<const RawBlockSource> raw_;  // null for encoded blocks
  std::span<const std::byte> data_;
  std::span<const BlockLocationPair> locations_;
  Dtype dtype_;
  codec::FilterList filters_;
  std::uint64_t nblocks_;
  std::uint64_t nitems_;
  std::uint32_t block_size_;
  // Runs f(), adding the origin's note for block `index` to a failure.
  template <class F>
  decltype(auto) noting_block(std::uint64_t index, F&& f) const;

  std::uint64_t id_;  // identifies the decoded blocks of this table in a read context's cache
  std::optional<codec::EncoderParams> encoded_with_;
  std::shared_ptr<const BlockOrigin> origin_;  // null for tables not read from an archive
};

// Where compaction hands its encoded blocks: memory here, an archive later.
class BlockTableBuilder {
 public:
  virtual ~BlockTableBuilder() = default;
  // Whether blocks come unencoded (a stage of a planned read).
  virtual bool takes_raw_blocks() const { return false; }
  virtual void write_block(std::uint64_t index, std::span<const std::byte> encoded) = 0;
  // Blocks that lie one after another in memory, handed over in this order:
  // block indices[i] is the next lengths[i] bytes of `joined`. A sink that
  // can take them in one write does.
  virtual void write_adjacent_blocks(std::span<const std::uint64_t> indices,
                                     std::span<const std::uint64_t> lengths,
                                     std::span<const std::byte> joined);
};

class OwnedBlockTableBuilder final : public BlockTableBuilder {
 public:
  // Starts with no data and ceil(nblocks / 2) zeroed location entries.
  OwnedBlockTableBuilder(std::uint64_t nblocks, std::uint32_t block_size, Dtype dtype,
                         codec::FilterList filters);
  // Appends the block; refuses one of 2^32 bytes or more (CodecError), which
  // a location entry cannot describe.
  void write_block(std::uint64_t index, std::span<const std::byte> encoded) override;
  BlockTable finalize() &&;

 private:
  struct Bytes {
    GrowableBytes data;
    std::vector<BlockLocationPair> locations;
  };
  std::shared_ptr<Bytes> bytes_;
  Dtype dtype_;
  codec::FilterList filters_;
  std::uint64_t nblocks_;
  std::uint32_t block_size_;
};

}  // namespace nuv::storage
