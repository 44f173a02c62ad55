// The block-table section of an archive: the streaming block sink that
// writes it, and the checked reading of it into a BlockTable held in memory
// or inside a memory map.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "nuv/archive/common.hpp"
#include "nuv/storage/block.hpp"

namespace nuv::archive {

// Writes the block-table header, leaves room for the section descriptor and
// the location table, appends blocks as they come and fills both in at the end.
class BlockArchiveWriter final : public storage::BlockTableBuilder {
 public:
  // Writes the header, the descriptor placeholder and the padding, and moves
  // past the table's place. Stream failures are Io errors.
  BlockArchiveWriter(ArchiveWriter& writer, std::uint64_t nblocks, std::uint32_t block_size,
                     const Dtype& dtype, const codec::FilterList& filters);
  // Refuses a block of 2^32 bytes or more (CodecError) before writing it.
  void write_block(std::uint64_t index, std::span<const std::byte> encoded) override;
  // Records every block's place first, then writes them with one call.
  void write_adjacent_blocks(std::span<const std::uint64_t> indices,
                             std::span<const std::uint64_t> lengths,
                             std::span<const std::byte> joined) override;
  // Writes the table and the descriptor and leaves the stream at the
  // archive's end.
  void finalize() &&;

 private:
  // Checks the block and enters its place after the data written so far.
  void record_block(std::uint64_t index, std::uint64_t length);

  std::vector<storage::BlockLocationPair> locations_;
  ArchiveWriter& writer_;
  std::uint64_t nblocks_;
  std::uint64_t descriptor_pos_ = 0;
  std::uint64_t locations_pos_ = 0;
  std::uint64_t data_pos_ = 0;
  std::uint64_t data_len_ = 0;
};

// Where the two sections of a table come from: read into memory, or views
// into a map of the whole file.
class SectionLoader {
 public:
  virtual ~SectionLoader() = default;
  // Called after the bounds check of the data section.
  virtual std::span<const std::byte> data(ArchiveReader& reader, std::uint64_t offset,
                                          std::uint64_t size) = 0;
  // Called after the bounds and item-size checks of the locations section.
  virtual std::span<const storage::BlockLocationPair> locations(ArchiveReader& reader,
                                                                std::uint64_t offset,
                                                                std::uint64_t size) = 0;
  // What keeps both sections alive.
  virtual std::shared_ptr<const void> owner() = 0;
  // Extra bounds a section must satisfy (the mapped file's size).
  virtual void check_bounds(std::uint64_t, std::uint64_t) const {}
};

class OwnedSections final : public SectionLoader {
 public:
  OwnedSections();
  std::span<const std::byte> data(ArchiveReader& reader, std::uint64_t offset,
                                  std::uint64_t size) override;
  std::span<const storage::BlockLocationPair> locations(ArchiveReader& reader, std::uint64_t offset,
                                                        std::uint64_t size) override;
  std::shared_ptr<const void> owner() override { return bytes_; }

 private:
  struct Bytes {
    AlignedBytes data{128};
    std::vector<storage::BlockLocationPair> locations;
  };
  std::shared_ptr<Bytes> bytes_;
};

class MappedSections final : public SectionLoader {
 public:
  MappedSections(std::shared_ptr<const MappedFile> map, std::uint64_t archive_offset)
      : map_(std::move(map)), archive_offset_(archive_offset) {}
  std::span<const std::byte> data(ArchiveReader& reader, std::uint64_t offset,
                                  std::uint64_t size) override;
  std::span<const storage::BlockLocationPair> locations(ArchiveReader& reader, std::uint64_t offset,
                                                        std::uint64_t size) override;
  std::shared_ptr<const void> owner() override { return map_; }
  void check_bounds(std::uint64_t offset, std::uint64_t size) const override;

 private:
  std::shared_ptr<const MappedFile> map_;
  std::uint64_t archive_offset_;
};

// Reads the block-table header, the descriptor and both sections, with every
// check; `strict` adds the scan of each block's location. With a `name`, the
// table notes a block that fails to decode later with it.
storage::BlockTable read_block_table(ArchiveReader& reader, SectionLoader& sections, bool strict,
                                     const std::optional<storage::ArchiveName>& name);

}  // namespace nuv::archive
