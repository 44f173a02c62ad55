// One archive in a byte stream: the magic, the length-prefixed header
// messages and the bounded reads and seeks of the reader; the start of the
// writer (magic and file metadata) and its reused message buffer.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "nuv/archive/schema.hpp"
#include "nuv/archive/stream.hpp"
#include "nuv/util/aligned_vec.hpp"

namespace nuv::archive {

inline constexpr std::array<std::byte, 4> kMagic{std::byte{'n'}, std::byte{'u'}, std::byte{'v'},
                                                 std::byte{'1'}};

// Four u64 little-endian values after the block-table header.
struct SectionDescriptor {
  std::uint64_t locations_offset = 0;
  std::uint64_t locations_len = 0;
  std::uint64_t data_offset = 0;
  std::uint64_t data_len = 0;
};
inline constexpr std::size_t kSectionDescriptorSize = 32;

// Reads one archive from a source positioned at its first byte. Every read
// counts against the archive's length (the caller's, or unbounded), so bytes
// past the archive are never consumed as part of it.
class ArchiveReader {
 public:
  // Reads nothing yet.
  ArchiveReader(ByteSource& source, std::optional<std::uint64_t> len);

  // Checks the length and the magic: InvalidArchive "nuv file too short:
  // length={}" and "invalid nuv file: invalid header magic {}".
  void read_magic();

  v1::FileMetadata read_file_meta();
  v1::ArrayHeader read_array_header();
  v1::BlockTableHeader read_block_table_header();
  SectionDescriptor read_section_descriptor();

  std::uint64_t len() const { return len_; }
  // Bytes of the archive consumed so far: where reading stands.
  std::uint64_t position() const { return len_ - remaining_; }
  // Where reading stopped: the position, unless a seek went past the last
  // byte the source delivered (a stream may end before a section it
  // declares): then that byte's end, never a place past the stream's end.
  std::uint64_t stopped_at() const { return std::min(position(), delivered_end_); }
  // InvalidArchive "section is out of archive bounds".
  void check_section_bounds(std::uint64_t offset, std::uint64_t size) const;
  // Moves to `offset` (relative to the archive) and reads exactly `size`
  // bytes, growing `out` only as bytes arrive.
  void read_section_into(std::uint64_t offset, std::uint64_t size, AlignedBytes& out);
  // Moves to `offset` relative to the archive start.
  void seek_to(std::uint64_t offset);
  // Exactly out.size() bytes, else "failed to fill whole buffer".
  void read_exact(std::span<std::byte> out);
  // Reads exactly `size` bytes into storage that grows in steps as the bytes
  // arrive, so a false size costs at most what the source delivers:
  // `room(done, step)` makes room and returns the `step` bytes after `done`.
  // When the source knows the bytes are there, the first step takes them all.
  template <class Room>
  void read_growing(std::uint64_t size, Room&& room) {
    std::uint64_t first_step = std::uint64_t{1} << 20;
    if (const auto known = source_.available())
      first_step = std::max(first_step, std::min(size, *known));
    std::uint64_t done = 0;
    while (done < size) {
      const std::uint64_t step = std::min(size - done, std::max(done, first_step));
      read_exact(room(done, step));
      done += step;
    }
  }

 private:
  std::size_t read(std::span<std::byte> out);
  void read_growing_into(std::uint64_t size, AlignedBytes& out);
  // The next length-prefixed message's bytes, in the reused message buffer.
  std::span<const std::byte> read_message_bytes();
  template <class Message, class Decode>
  Message read_message(Decode decode);

  BufferedSource source_;
  AlignedBytes message_;
  std::uint64_t len_;
  std::uint64_t remaining_;
  // Just past the furthest byte the source delivered, read-ahead included.
  std::uint64_t delivered_end_ = 0;
};

// A reader failure as it was raised, with the position inside the archive
// where reading stopped.
class ArchiveReadError : public Error {
 public:
  ArchiveReadError(const Error& error, std::uint64_t position)
      : Error(error), position_(position) {}
  std::uint64_t position() const { return position_; }

 private:
  std::uint64_t position_;
};

// Starts an archive in a buffered sink: records the start position, writes
// the magic and the file metadata.
class ArchiveWriter {
 public:
  ArchiveWriter(BufferedSink& stream, v1::ArchiveType type);

  // Encodes the message with its length prefix and writes it.
  template <class Message>
  void write_message(const Message& message);

  BufferedSink& stream() { return stream_; }
  std::uint64_t start_pos() const { return start_pos_; }

 private:
  std::string scratch_;
  BufferedSink& stream_;
  std::uint64_t start_pos_;
};

}  // namespace nuv::archive
