// Arrays as archives: streamed compaction into a writer, and the checked
// reading of one archive into a compressed node.
#include "nuv/archive/array.hpp"

#include <cerrno>

#include "nuv/archive/block.hpp"
#include "nuv/archive/dtype.hpp"
#include "nuv/storage/compressed.hpp"
#include "nuv/util/checked.hpp"

namespace nuv::archive {

using storage::ArrayParams;
using storage::ArrayStorageAny;

// The element type is checked first, then the layout is planned, then its sizes are checked.
// BlockArchiveWriter repeats the two products, but by then the magic and the array header are
// written; failing here leaves the stream untouched.
storage::CompactionPlan plan_write(const Array& array, ArrayParams params) {
  check_archivable(array.dtype());
  storage::CompactionPlan plan = storage::plan_compaction(array.storage(), params);
  // The header's item count and the table's length must be representable.
  const auto nitems = checked_mul(plan.nblocks, plan.block_elements);
  const auto table_len =
      checked_mul(storage::location_entry_count(plan.nblocks), sizeof(storage::BlockLocationPair));
  require(nitems && table_len, ErrorKind::InvalidArgument,
          "array of {} blocks is too large for an archive", plan.nblocks);
  return plan;
}

// The order of calls is the file's order: the writer's constructor emits the magic and file
// metadata, then come the array header, the block-table header and the blocks. Finalizing seeks
// back to fill in the table and descriptor, so the stream must be able to seek backwards.
void write_planned(const Array& array, const storage::CompactionPlan& plan, BufferedSink& stream,
                   storage::ReadContext& ctx) {
  ArchiveWriter writer(stream, v1::ArchiveType::ArrayV1);
  v1::ArrayHeader header;
  header.shape.assign(plan.shape.begin(), plan.shape.end());
  header.block_shape.assign(plan.block_shape.begin(), plan.block_shape.end());
  writer.write_message(header);
  // The sink keeps a reference to `writer`, which therefore has to outlive it. Its constructor
  // already writes the header and moves the stream to where block data begins.
  BlockArchiveWriter sink(writer, plan.nblocks, plan.block_elements, array.dtype(),
                          plan.codec.filters);
  storage::write_compacted_blocks(array.storage(), plan, ctx, sink);
  std::move(sink).finalize();
  // The flush comes last because finalizing still writes the table and the descriptor through the
  // buffer.
  stream.flush();
}

void write_to_with(const Array& array, BufferedSink& stream, ArrayParams params,
                   storage::ReadContext& ctx) {
  write_planned(array, plan_write(array, std::move(params)), stream, ctx);
}

namespace {

// What the array header fixes, checked before the block table is read.
struct ArrayLayout {
  DimDyn shape;
  BlockShape block_shape;
  // Product of the extents after rounding each up to whole blocks. Shape {10, 7} with blocks {4,
  // 7} gives 12 * 7 = 84 padded items, 28 items per block and 3 blocks.
  std::uint64_t padded_items;
  std::uint32_t block_items;
  std::uint64_t nblocks;
};

// Expects the magic to have been consumed. Reads the file metadata and the array header and
// derives the sizes that the block table is later compared with.
ArrayLayout read_array_layout(ArchiveReader& reader) {
  const v1::FileMetadata meta = reader.read_file_meta();
  // The type is checked before the next message is read, since it decides that this message is an
  // array header.
  if (meta.archive_type != static_cast<std::int32_t>(v1::ArchiveType::ArrayV1)) {
    raise(ErrorKind::InvalidArchive, "unexpected nuv file type: expected {}, actual {}",
          v1::archive_type_text(v1::ArchiveType::ArrayV1),
          v1::archive_type_decoded(meta.archive_type));
  }
  const v1::ArrayHeader header = reader.read_array_header();
  check_ndim(header.shape.size());
  require(header.block_shape.size() == header.shape.size(), ErrorKind::InvalidArchive,
          "array block_shape has different ndim {} than shape {}", header.block_shape.size(),
          header.shape.size());
  ArrayLayout layout;
  layout.shape = DimDyn(std::span<const std::uint64_t>(header.shape));
  for (std::size_t i = 0; i < header.block_shape.size(); ++i) {
    const std::uint64_t b = header.block_shape[i];
    // Checked before the cast, which would otherwise turn an edge of 2^32 + 4 into 4.
    require(b <= UINT32_MAX, ErrorKind::InvalidArchive,
            "array block_shape[{}] = {} does not fit 32 bits", i, b);
    layout.block_shape.push_back(static_cast<std::uint32_t>(b));
  }
  for (std::size_t i = 0; i < layout.shape.size(); ++i) {
    const std::uint32_t b = layout.block_shape[i];
    // An edge lies between 1 and the extent, and an empty axis accepts just 1. Rejecting zero here
    // also keeps the divisions below from dividing by zero.
    if (b == 0 || b > std::max<std::uint64_t>(layout.shape[i], 1)) {
      raise(ErrorKind::InvalidArchive, "invalid block shape {} for array shape {}",
            debug_list(layout.block_shape), shape_text(layout.shape));
    }
  }
  std::optional<std::uint64_t> padded = 1;
  std::uint64_t nblocks = 1;
  for (std::size_t i = 0; i < layout.shape.size() && padded; ++i) {
    const std::uint64_t grid = ceil_div(layout.shape[i], layout.block_shape[i]);
    // Rounding up can overflow by itself: an extent of 2^64 - 1 with edge 2 needs 2^63 blocks,
    // whose 2^64 items no longer fit. A failed product empties `padded`, which ends the loop.
    const auto rounded = checked_mul(grid, layout.block_shape[i]);
    padded = rounded ? checked_mul(*padded, *rounded) : std::nullopt;
    // Below the padded count, which fits.
    nblocks *= grid;
  }
  if (!padded) {
    raise(ErrorKind::InvalidArchive, "array shape {} with block shape {} has too many items",
          shape_text(layout.shape), debug_list(layout.block_shape));
  }
  // The table stores its block size in 32 bits, so a block of 65536 x 65536 items, exactly 2^32,
  // is refused.
  const auto block_items = try_product(layout.block_shape);
  if (!block_items || *block_items > UINT32_MAX) {
    raise(ErrorKind::InvalidArchive, "block shape {} has too many items for a block",
          debug_list(layout.block_shape));
  }
  layout.padded_items = *padded;
  layout.block_items = static_cast<std::uint32_t>(*block_items);
  layout.nblocks = nblocks;
  return layout;
}

// Reads front to back: magic, array layout, then the block table with its sections. `Node` decides
// what kind of compressed node holds the result, and `sections` decides whether its bytes are in
// memory or in a map.
template <class Node>
ArrayStorageAny read_array_checked(ArchiveReader& reader, ArrayParams params, Validation validation,
                                   SectionLoader& sections,
                                   const std::optional<storage::ArchiveName>& name) {
  reader.read_magic();
  const ArrayLayout layout = read_array_layout(reader);
  storage::BlockTable table =
      read_block_table(reader, sections, validation == Validation::Strict, name);
  // The block table carries its own block size and item count, so both are matched against the
  // array header before the two are joined in one node.
  if (table.block_size() != layout.block_items) {
    raise(ErrorKind::InvalidArchive,
          "array blocks have block size {} that does not match expected {} from block shape {}",
          table.block_size(), layout.block_items, debug_list(layout.block_shape));
  }
  require(table.nitems() == layout.padded_items, ErrorKind::InvalidArchive,
          "array blocks nitems {} does not match shape product {}", table.nitems(),
          layout.padded_items);
  require(table.nitems() / layout.block_items == layout.nblocks, ErrorKind::InvalidArchive,
          "array blocks nblocks {} does not match expected {} from shape and block_shape",
          table.nitems() / layout.block_items, layout.nblocks);
  // The file's blocks are what they are: its block shape replaces the
  // caller's, and tuning runs with every axis fixed so it cannot pick
  // another. The caller's tags are kept for later re-encoding.
  params.block_shape = layout.block_shape;
  const auto tags = std::exchange(params.block_shape_tag, std::nullopt);
  // The tags were taken out of `params` above, so `into_spec` does not see them and their length
  // has to be checked here. The kind is InvalidArgument because the tags come from the caller, not
  // from the file.
  if (tags && tags->size() != layout.shape.size()) {
    raise(ErrorKind::InvalidArgument,
          "ndim does not match block_shape_tag length: expected {}, got {}", layout.shape.size(),
          tags->size());
  }
  // The file records its filters but not its level: unless the caller chose
  // a codec, re-encoding keeps the filters, at the default level, as it keeps
  // the settings of an array compacted in memory.
  if (!params.codec) {
    params.codec.emplace();
    params.codec->filters = table.filters();
  }
  const storage::ArraySpecOwned tuned = params.into_spec(layout.shape.span(), table.dtype());
  // Combines the tuned codec and block shape with the caller's tags; without tags from the caller,
  // those of the tuned layout are used.
  storage::ArraySpecOwned spec(tuned.codec_spec(),
                               storage::BlockLayout{tuned.layout().block_shape,
                                                    tags.value_or(tuned.layout().block_shape_tag)});
  return storage::make_any<Node>(std::move(table), layout.shape, std::move(spec));
}

// Failures carry the position where reading stopped.
template <class Node>
ArrayStorageAny read_array(ByteSource& source, std::optional<std::uint64_t> len, ArrayParams params,
                           Validation validation, SectionLoader& sections,
                           const std::optional<storage::ArchiveName>& name) {
  // Declared outside the try block so that the handler can still ask it where reading stopped.
  ArchiveReader reader(source, len);
  try {
    return read_array_checked<Node>(reader, std::move(params), validation, sections, name);
  } catch (const Error& e) {
    throw ArchiveReadError(e, reader.stopped_at());
  }
}

void seek_to_start(File& file, std::uint64_t offset) {
  // `seek` takes a signed offset, and a larger value would turn negative in the cast. This is
  // thrown before `read_array` is entered, so it is not wrapped in an ArchiveReadError.
  if (offset > INT64_MAX) throw StreamError::from_os(EINVAL);
  file.seek(static_cast<std::int64_t>(offset), Whence::Start);
}

}  // namespace

ArrayStorageAny read_from(ByteSource& source, std::optional<std::uint64_t> len, ArrayParams params,
                          Validation validation, std::optional<storage::ArchiveName> name) {
  // A local is enough here: the table takes the shared owner of the bytes from it, and they
  // outlive this object.
  OwnedSections sections;
  return read_array<storage::Compact>(source, len, std::move(params), validation, sections, name);
}

ArrayStorageAny read_from_file_section(const std::string& path, std::uint64_t offset,
                                       std::uint64_t len, ArrayParams params, Validation validation,
                                       std::optional<storage::ArchiveName> name) {
  // The file can close on return because the sections have been copied into memory by then.
  File file = File::open_read(path);
  seek_to_start(file, offset);
  return read_from(file, len, std::move(params), validation, std::move(name));
}

ArrayStorageAny read_from_file_mmap(const std::string& path, std::uint64_t offset,
                                    std::uint64_t len, ArrayParams params, Validation validation,
                                    std::optional<storage::ArchiveName> name) {
  File file = File::open_read(path);
  // The headers are still read through the file stream, while both sections are views into the
  // map. The map covers the whole file, so the archive's offset is handed over to be added to each
  // section's offset.
  MappedSections sections(MappedFile::map(file), offset);
  seek_to_start(file, offset);
  return read_array<storage::CompactMmap>(file, len, std::move(params), validation, sections, name);
}

}  // namespace nuv::archive
