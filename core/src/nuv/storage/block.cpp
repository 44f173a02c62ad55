// Block tables: location checks, block decoding and the in-memory builder.
#include "nuv/storage/block.hpp"

#include "nuv/util/allocation.hpp"
#include "nuv/util/checked.hpp"

namespace nuv::storage {

namespace {
// Its caller runs it inside noting_block, so an error from a table with an origin leaves with the
// archive's note attached.
[[noreturn]] void invalid_location() {
  throw Error(ErrorKind::InvalidArchive,
              "invalid block location: an (offset, len) pair is out of bounds");
}
}  // namespace

std::string ArchiveName::note(std::string_view doing, std::uint64_t offset) const {
  // A damaged block location can make the sum wrap; it is shown as it wraps.
  return fmt::format("while {} {} at byte offset {}{}", doing, text, start + offset,
                     in_stream ? " (from where it started)" : "");
}

// Catches Error by reference and rethrows the same object, so kind and message survive and the
// note is only added; exceptions of other types pass without one. decltype(auto) hands back
// whatever f returns, a span or nothing.
template <class F>
decltype(auto) BlockTable::noting_block(std::uint64_t index, F&& f) const {
  if (!origin_) return f();
  try {
    return f();
  } catch (Error& e) {
    const std::uint64_t m = index / 2;
    // The index may itself be what failed, so it is checked again before the lookup; beyond the
    // entries the note names the start of the data section. Block 5 is entry 2, slot 1.
    const std::uint64_t stored = m < locations_.size() ? locations_[m].offset[index % 2] : 0;
    e.add_note(origin_->archive.note(fmt::format("decoding block {} of", index),
                                     origin_->data_offset + stored));
    throw;
  }
}

BlockTable::BlockTable(std::shared_ptr<const void> owner, std::span<const std::byte> data,
                       std::span<const BlockLocationPair> locations, std::uint64_t nblocks,
                       std::uint32_t block_size, Dtype dtype, codec::FilterList filters)
    : owner_(std::move(owner)),
      data_(data),
      locations_(locations),
      dtype_(std::move(dtype)),
      filters_(filters),
      nblocks_(nblocks),
      nitems_(0),
      block_size_(block_size),
      id_(codec::DecodedBlockCache::new_table_id()) {
  if (block_size == 0) throw Error(ErrorKind::InvalidArgument, "block_size must be > 0");
  // Counts whole blocks, padding included: 3 blocks of 4 items give 12, even where the array fills
  // only 10.
  nitems_ = mul_or_raise(nblocks, block_size, "block table item count");
}

BlockTable::BlockTable(std::shared_ptr<const RawBlockSource> raw, std::uint64_t nblocks,
                       std::uint32_t block_size, Dtype dtype)
    : BlockTable(nullptr, {}, {}, nblocks, block_size, std::move(dtype), {}) {
  // From here on a non-null raw_ is what tells the readers to leave the empty locations_ and data_
  // alone.
  raw_ = std::move(raw);
}

void BlockTable::check_block_buffer(std::uint64_t size) const {
  if (size != block_bytes()) {
    raise(ErrorKind::InvalidBufferSize,
          "Buffer size does not match block size: got {}, expected {}", size, block_bytes());
  }
}

std::span<const std::byte> BlockTable::encoded_block(std::uint64_t index) const {
  // A raw table has no location entries, so without this check a caller's mistake would be
  // reported as a damaged archive.
  if (raw_) contract_violation("raw blocks have no encoded form");
  return noting_block(index, [&] {
    const std::uint64_t m = index / 2;
    const unsigned slot = index % 2;
    if (m >= locations_.size()) invalid_location();
    const std::uint64_t offset = locations_[m].offset[slot];
    const std::uint64_t length = locations_[m].length[slot];
    // Compares by subtraction because offset + length could wrap; the first test keeps the
    // subtraction from going below zero. With 100 bytes of data, offset 90 and length 10 pass,
    // length 11 does not.
    if (offset > data_.size() || length > data_.size() - offset) invalid_location();
    return data_.subspan(offset, length);
  });
}

void BlockTable::check_stored_block(std::uint64_t index) const {
  if (raw_) return;
  const auto stored = encoded_block(index);
  // encoded_block has already noted its own failures, so only the frame check is wrapped here;
  // wrapping both would add the note twice.
  noting_block(index, [&] { codec::check_frame_content_size(stored, block_bytes()); });
}

void BlockTable::read_block(std::uint64_t index, std::span<std::byte> out, ReadContext& ctx) const {
  check_block_buffer(out.size());
  // Counted before any work, so raw blocks count too, as does a block that then fails to decode.
  ++ctx.counts().decoded_blocks;
  if (ReadPlan* plan = ctx.plan()) plan->decoded(id_, nblocks_, block_bytes(), raw_ != nullptr);
  if (raw_) {
    raw_->read(index * block_bytes(), out);
    return;
  }
  const auto stored = encoded_block(index);
  noting_block(index, [&] { codec::decode_block(ctx, dtype_, filters_.span(), stored, out); });
}

OwnedBlockTableBuilder::OwnedBlockTableBuilder(std::uint64_t nblocks, std::uint32_t block_size,
                                               Dtype dtype, codec::FilterList filters)
    : bytes_(std::make_shared<Bytes>()),
      dtype_(std::move(dtype)),
      filters_(filters),
      nblocks_(nblocks),
      block_size_(block_size) {
  const std::uint64_t entries = location_entry_count(nblocks);
  // A product that overflows is passed on as UINT64_MAX, not as a small wrapped size. 5 blocks
  // take 3 entries, 72 bytes.
  allocating(checked_mul(entries, sizeof(BlockLocationPair)).value_or(UINT64_MAX),
             "the block table", [&] { bytes_->locations.assign(entries, BlockLocationPair{}); });
}

void BlockTableBuilder::write_adjacent_blocks(std::span<const std::uint64_t> indices,
                                              std::span<const std::uint64_t> lengths,
                                              std::span<const std::byte> joined) {
  // Running start of the next block: lengths 10 and 20 put the blocks at 0 and 10. The lengths
  // must add up to no more than `joined` holds, as subspan does not check.
  std::uint64_t at = 0;
  for (std::size_t i = 0; i < indices.size(); ++i) {
    write_block(indices[i], joined.subspan(at, lengths[i]));
    at += lengths[i];
  }
}

void OwnedBlockTableBuilder::write_block(std::uint64_t index, std::span<const std::byte> encoded) {
  if (encoded.size() > UINT32_MAX) {
    raise(ErrorKind::CodecError, "encoded block of {} bytes does not fit a 32-bit length",
          encoded.size());
  }
  if (index >= nblocks_) contract_violation("block number beyond the table");
  // Taken before the append, which moves the end. Blocks lie in order of arrival, not of index, so
  // they may be written in any order.
  const std::uint64_t offset = bytes_->data.size();
  bytes_->data.append(encoded);
  auto& entry = bytes_->locations[index / 2];
  entry.offset[index % 2] = offset;
  entry.length[index % 2] = static_cast<std::uint32_t>(encoded.size());
}

BlockTable OwnedBlockTableBuilder::finalize() && {
  // Both spans are taken before bytes_ is moved into the table, since arguments have no fixed
  // order of evaluation. The move passes on ownership without relocating the bytes, so the spans
  // stay valid; the builder is left without storage and must not be written to again.
  std::span<const std::byte> data = bytes_->data.span();
  std::span<const BlockLocationPair> locations(bytes_->locations);
  return BlockTable(std::move(bytes_), data, locations, nblocks_, block_size_, std::move(dtype_),
                    filters_);
}

}  // namespace nuv::storage
