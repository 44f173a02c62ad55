// Block-table sections: streaming them out, and reading them back checked.
#include "nuv/archive/block.hpp"

#include <cstring>

#include "nuv/archive/dtype.hpp"
#include "nuv/util/allocation.hpp"
#include "nuv/util/checked.hpp"

namespace nuv::archive {

namespace {

using storage::BlockLocationPair;
using storage::location_entry_count;

constexpr std::uint64_t kEntrySize = sizeof(BlockLocationPair);

// Adds two stream positions and throws instead of wrapping, so that a later seek cannot land at a
// small, wrong position.
std::uint64_t position_sum(std::uint64_t a, std::uint64_t b) {
  const auto sum = checked_add(a, b);
  if (!sum) throw StreamError("archive position overflows 64 bits");
  return *sum;
}

// `count` must not exceed the descriptor size, the length of the zero array. The callers pass that
// size itself or at most 7 bytes of padding.
void write_zeros(BufferedSink& stream, std::size_t count) {
  static constexpr std::array<std::byte, kSectionDescriptorSize> kZeros{};
  stream.write_all(std::span(kZeros).first(count));
}

// Copies the native byte order, which is the file's order on little-endian machines; `load_u64` in
// the reader is its counterpart. The copy places no alignment demand on `p`.
void store_u64(std::byte* p, std::uint64_t v) {
  std::memcpy(p, &v, sizeof v);
}

}  // namespace

// Sizes are checked and the table is allocated before the block-table header goes out, so a
// failure in either leaves that header unwritten.
BlockArchiveWriter::BlockArchiveWriter(ArchiveWriter& writer, std::uint64_t nblocks,
                                       std::uint32_t block_size, const Dtype& dtype,
                                       const codec::FilterList& filters)
    : writer_(writer), nblocks_(nblocks) {
  const std::uint64_t entries = location_entry_count(nblocks);
  const auto table_len = checked_mul(entries, kEntrySize);
  const auto nitems = checked_mul(nblocks, block_size);
  if (!table_len || !nitems) throw StreamError("block table too large for 64-bit positions");
  // The table is kept in memory until `finalize`. An entry describes two blocks; with an odd block
  // count the last block takes slot 0 of its entry and slot 1 keeps its initial value.
  allocating(*table_len, "the block table",
             [&] { locations_.assign(static_cast<std::size_t>(entries), BlockLocationPair{}); });

  v1::BlockTableHeader header;
  header.dtype = dtype_to_proto(dtype);
  header.nitems = *nitems;
  header.block_size = block_size;
  // `read_block_table` refuses a header without this codec or without `continuous_v1`, so both
  // have to be set.
  header.codec = v1::Codec{true};
  for (auto f : filters)
    header.filters.push_back({f});
  header.continuous_v1 = true;
  writer_.write_message(header);

  BufferedSink& stream = writer_.stream();
  descriptor_pos_ = stream.position();
  write_zeros(stream, kSectionDescriptorSize);
  // The table starts at an absolute multiple of 8, so a map of the file can
  // use it in place.
  const std::uint64_t p = stream.position();
  // At p = 45 the remainder is 5 and 3 bytes of padding lead to 48. At p = 48 the inner result is
  // 8, which the outer modulo turns into 0.
  const std::uint64_t padding = (8 - p % 8) % 8;
  write_zeros(stream, static_cast<std::size_t>(padding));
  locations_pos_ = position_sum(p, padding);
  data_pos_ = position_sum(locations_pos_, *table_len);
  // Skips the table's place, since the entries are known only after the blocks are written. Blocks
  // follow directly behind it.
  stream.seek(data_pos_);
}

// The index chooses the entry, while the order of arrival chooses the place. If block 3 with 100
// bytes comes first and block 0 second, block 3 gets entry 1, slot 1 and offset 0, and block 0
// gets entry 0, slot 0 and offset 100. Offsets count from the start of the data section.
void BlockArchiveWriter::record_block(std::uint64_t index, std::uint64_t length) {
  require(length <= UINT32_MAX, ErrorKind::CodecError,
          "encoded block of {} bytes does not fit a 32-bit length", length);
  if (index >= nblocks_) contract_violation("block number beyond the table");
  // Computed before the entry is touched, so an overflow leaves both the table and the running
  // length as they were.
  const std::uint64_t end = position_sum(data_len_, length);
  auto& entry = locations_[static_cast<std::size_t>(index / 2)];
  entry.offset[index % 2] = data_len_;
  entry.length[index % 2] = static_cast<std::uint32_t>(length);
  data_len_ = end;
}

// The recorded offset is right only while the stream stands at `data_pos_ + data_len_`, so nothing
// else may write to or move the stream between blocks.
void BlockArchiveWriter::write_block(std::uint64_t index, std::span<const std::byte> encoded) {
  record_block(index, encoded.size());
  writer_.stream().write_all(encoded);
}

// `joined` holds the blocks back to back in the order of `indices`, and its size must equal the
// sum of `lengths`: {10, 20} goes with 30 bytes. Any difference would shift the blocks written
// later away from their recorded offsets.
void BlockArchiveWriter::write_adjacent_blocks(std::span<const std::uint64_t> indices,
                                               std::span<const std::uint64_t> lengths,
                                               std::span<const std::byte> joined) {
  for (std::size_t i = 0; i < indices.size(); ++i)
    record_block(indices[i], lengths[i]);
  // Large writes reach the page cache at about twice the speed of one per block.
  writer_.stream().write_all(joined);
}

// Goes back to write the table, then the descriptor. With the descriptor last, a failure while
// writing the table leaves it zero.
void BlockArchiveWriter::finalize() && {
  BufferedSink& stream = writer_.stream();
  const std::uint64_t start = writer_.start_pos();
  stream.seek(locations_pos_);
  // The entries' memory layout is the file layout (little-endian platforms only).
  stream.write_all(std::as_bytes(std::span(locations_)));

  std::array<std::byte, kSectionDescriptorSize> descriptor;
  // Offsets are relative to the archive's first byte, so an archive that starts at 1000 with its
  // table at 1048 stores 48. The four fields follow the order in which `read_section_descriptor`
  // loads them.
  store_u64(&descriptor[0], locations_pos_ - start);
  store_u64(&descriptor[8], locations_.size() * kEntrySize);
  store_u64(&descriptor[16], data_pos_ - start);
  store_u64(&descriptor[24], data_len_);
  stream.seek(descriptor_pos_);
  stream.write_all(descriptor);
  stream.seek(position_sum(data_pos_, data_len_));
  locations_ = {};
}

// ---- reading

OwnedSections::OwnedSections() : bytes_(std::make_shared<Bytes>()) {}

// The returned span points into the shared buffer, which `owner` keeps alive. Another call would
// refill the same buffer and invalidate the earlier span.
std::span<const std::byte> OwnedSections::data(ArchiveReader& reader, std::uint64_t offset,
                                               std::uint64_t size) {
  reader.read_section_into(offset, size, bytes_->data);
  return bytes_->data.span();
}

std::span<const BlockLocationPair> OwnedSections::locations(ArchiveReader& reader,
                                                            std::uint64_t offset,
                                                            std::uint64_t size) {
  reader.seek_to(offset);
  auto& entries = bytes_->locations;
  // The size is a multiple of the entry size, so the last step fills the last entry.
  reader.read_growing(size, [&](std::uint64_t done, std::uint64_t step) {
    // A step may end inside an entry, so the count is rounded up to cover the partial one.
    // Resizing can move the vector, which is why the target span is rebuilt at each step.
    entries.resize(static_cast<std::size_t>((done + step + kEntrySize - 1) / kEntrySize));
    return std::as_writable_bytes(std::span(entries)).subspan(done, step);
  });
  return entries;
}

// Translates an archive offset into a file offset and requires the section to end within the map.
// An overflow in either addition leaves `end` empty and counts as out of bounds.
void MappedSections::check_bounds(std::uint64_t offset, std::uint64_t size) const {
  const auto start = checked_add(archive_offset_, offset);
  const auto end = start ? checked_add(*start, size) : std::nullopt;
  if (end && *end <= map_->bytes().size()) return;
  Error e(ErrorKind::InvalidArchive, "section is out of archive bounds");
  // An end of 2^63 or more cannot be a real file position, so such a section gets no hint about
  // truncation.
  if (end && *end < (std::uint64_t{1} << 63)) {
    e.add_note(
        fmt::format("The file is truncated: a section ends at byte {} of it, and the file "
                    "has {} bytes.",
                    *end, map_->bytes().size()));
  }
  throw e;
}

// The addition and the subspan rely on `check_bounds` having passed for the same offset and size.
// The reader's position is not moved.
std::span<const std::byte> MappedSections::data(ArchiveReader&, std::uint64_t offset,
                                                std::uint64_t size) {
  return map_->bytes().subspan(static_cast<std::size_t>(archive_offset_ + offset),
                               static_cast<std::size_t>(size));
}

std::span<const BlockLocationPair> MappedSections::locations(ArchiveReader&, std::uint64_t offset,
                                                             std::uint64_t size) {
  const std::byte* start = map_->bytes().data() + (archive_offset_ + offset);
  // Entries are accessed through a typed pointer, which requires an aligned address. The writer
  // aligns the table's absolute position, so an archive copied to another file offset keeps that
  // alignment if it moves by a multiple of 8.
  require(reinterpret_cast<std::uintptr_t>(start) % alignof(BlockLocationPair) == 0,
          ErrorKind::InvalidArchive, "data section offset is not properly aligned");
  // The map holds the file's bytes; the entries are read in place.
  return {reinterpret_cast<const BlockLocationPair*>(start),
          static_cast<std::size_t>(size / kEntrySize)};
}

// The reader must stand at the block-table header. Data is loaded before the locations although
// the writer puts the table first, so loading into memory seeks backwards in the source.
storage::BlockTable read_block_table(ArchiveReader& reader, SectionLoader& sections, bool strict,
                                     const std::optional<storage::ArchiveName>& name) {
  const v1::BlockTableHeader header = reader.read_block_table_header();
  require(header.codec && header.codec->zstd, ErrorKind::InvalidArchive,
          "unknown or missing codec in header");
  std::vector<codec::Filter> filters;
  for (const auto& f : header.filters) {
    require(f.kind.has_value(), ErrorKind::InvalidArchive, "unknown filter in header");
    filters.push_back(*f.kind);
  }
  require(header.continuous_v1, ErrorKind::InvalidArchive,
          "missing or unknown body description in header");

  const SectionDescriptor descriptor = reader.read_section_descriptor();
  // A section has to fit the archive's length and also whatever the loader demands, which for a
  // map is the real file size. The second check matters when the archive's length is unbounded.
  auto check_bounds = [&](std::uint64_t offset, std::uint64_t size) {
    reader.check_section_bounds(offset, size);
    sections.check_bounds(offset, size);
  };
  check_bounds(descriptor.data_offset, descriptor.data_len);
  const auto data = sections.data(reader, descriptor.data_offset, descriptor.data_len);
  check_bounds(descriptor.locations_offset, descriptor.locations_len);
  // Tested before loading because both loaders turn the byte size into a number of entries.
  require(descriptor.locations_len % kEntrySize == 0, ErrorKind::InvalidArchive,
          "section size is not a multiple of item size");
  const auto locations =
      sections.locations(reader, descriptor.locations_offset, descriptor.locations_len);

  require(header.block_size <= UINT32_MAX, ErrorKind::InvalidArchive,
          "block_size {} does not fit 32 bits", header.block_size);
  const auto block_size = static_cast<std::uint32_t>(header.block_size);
  require(block_size != 0, ErrorKind::InvalidArchive, "block_size must be > 0");
  require(header.nitems % block_size == 0, ErrorKind::InvalidArchive,
          "nitems {} is not a multiple of block_size {}", header.nitems, block_size);
  const std::uint64_t nblocks = header.nitems / block_size;
  const std::uint64_t expected_entries = location_entry_count(nblocks);
  // The scan below indexes entries by i / 2, so the table's length has to match the block count
  // first.
  require(locations.size() == expected_entries, ErrorKind::InvalidArchive,
          "block locations length {} does not match expected {} for {} blocks", locations.size(),
          expected_entries, nblocks);
  if (strict) {
    const std::uint64_t data_len = data.size();
    for (std::uint64_t i = 0; i < nblocks; ++i) {
      const auto& entry = locations[static_cast<std::size_t>(i / 2)];
      const std::uint64_t offset = entry.offset[i % 2];
      const std::uint64_t length = entry.length[i % 2];
      // Subtracting avoids an `offset + length` that could wrap, and the first comparison keeps
      // the subtraction from going negative. With 100 data bytes, offset 90 and length 20 fail
      // because 20 exceeds the 10 left.
      require(offset <= data_len && length <= data_len - offset, ErrorKind::InvalidArchive,
              "invalid block location: an (offset, len) pair is out of bounds");
    }
  }
  // FilterList has a fixed capacity, so the count is checked before one is built from the header's
  // filters.
  require(filters.size() <= codec::FilterList::capacity(), ErrorKind::InvalidArchive,
          "too many filters in header");
  require(header.dtype.has_value(), ErrorKind::InvalidArchive, "missing dtype in header");
  Dtype dtype = dtype_from_proto(*header.dtype);
  // `data` and `locations` are views; the owner passed along with them keeps their memory alive
  // for the table.
  storage::BlockTable table(sections.owner(), data, locations, nblocks, block_size,
                            std::move(dtype),
                            codec::FilterList(std::span<const codec::Filter>(filters)));
  if (name) {
    table.set_origin(std::make_shared<const storage::BlockOrigin>(
        storage::BlockOrigin{*name, descriptor.data_offset}));
  }
  return table;
}

}  // namespace nuv::archive
