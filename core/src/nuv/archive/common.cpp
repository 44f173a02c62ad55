// The archive reader's bounded stream and header messages; the writer's start.
#include "nuv/archive/common.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "nuv/archive/protobuf.hpp"
#include "nuv/util/arrayvec.hpp"
#include "nuv/util/checked.hpp"
#include "nuv/util/interrupt.hpp"

namespace nuv::archive {

namespace {

std::uint64_t load_u64(const std::byte* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The bytes as Python writes a bytes literal (b'hell'): what a file that is
// not an archive begins with is usually recognisable that way.
std::string bytes_literal(std::span<const std::byte> bytes) {
  const auto holds = [&](char c) { return std::ranges::find(bytes, std::byte(c)) != bytes.end(); };
  // Double quotes are chosen when the bytes hold a single quote and no double one, so it's becomes
  // b"it's". With both present, single quotes are used and the inner ones are escaped.
  const char quote = holds('\'') && !holds('"') ? '"' : '\'';
  std::string out = fmt::format("b{}", quote);
  for (const std::byte b : bytes) {
    const auto c = static_cast<unsigned char>(b);
    if (c == quote || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  out += quote;
  return out;
}

}  // namespace

// Without a length the bound is the largest 64-bit value, so positions are computed as `len_ -
// remaining_` in either case.
ArchiveReader::ArchiveReader(ByteSource& source, std::optional<std::uint64_t> len)
    : source_(source), message_(8), len_(len.value_or(UINT64_MAX)), remaining_(len_) {}

// The length test catches an archive whose stated bound is too short. With no bound, a short
// source fails in `read_exact` instead, as a StreamError.
void ArchiveReader::read_magic() {
  require(len_ >= kMagic.size(), ErrorKind::InvalidArchive, "nuv file too short: length={}", len_);
  std::array<std::byte, 4> magic;
  read_exact(magic);
  if (magic != kMagic) {
    const std::string listed =
        debug_list(magic, [](std::byte b) { return fmt::format("{}", static_cast<int>(b)); });
    Error e(ErrorKind::InvalidArchive,
            fmt::format("invalid nuv file: invalid header magic {}", listed));
    e.add_note(fmt::format(
        "This is not a nuv archive: its first bytes are {}, where an archive begins with {}.",
        bytes_literal(magic), bytes_literal(kMagic)));
    throw e;
  }
}

// Limits a read to what is left of the archive and returns 0 at its end, as at the end of a file,
// even if the source goes on with other data.
std::size_t ArchiveReader::read(std::span<std::byte> out) {
  if (remaining_ == 0 || out.empty()) return 0;
  const std::size_t max = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), remaining_));
  const std::size_t n = source_.read(out.first(max));
  // Without this check the subtraction below could wrap `remaining_` to a huge value and lift the
  // bound.
  if (n > max) contract_violation("source read more than it was asked for");
  remaining_ -= n;
  // Keeps the furthest position the source has delivered, including bytes it has buffered. The
  // maximum is needed because seeking back to an earlier section lowers the current position.
  if (n != 0) delivered_end_ = std::max(delivered_end_, position() + source_.buffered());
  return n;
}

void ArchiveReader::read_exact(std::span<std::byte> out) {
  // Bounded pieces, so that reading a large section can be interrupted.
  constexpr std::size_t kPiece = std::size_t{64} << 20;
  // A read may return fewer bytes than asked for, so this loops until the span is full. A 200 MiB
  // section takes at least four pieces, with an interrupt check after each.
  while (!out.empty()) {
    const std::size_t n = read(out.first(std::min(out.size(), kPiece)));
    if (n == 0) throw StreamError("failed to fill whole buffer");
    out = out.subspan(n);
    check_interrupt();
  }
}

// Reads a varint length and then that many bytes. The returned span points into `message_`, which
// the next message overwrites, so it has to be decoded before then.
std::span<const std::byte> ArchiveReader::read_message_bytes() {
  std::uint64_t length = 0;
  for (unsigned i = 0;; ++i) {
    std::byte b;
    if (read(std::span(&b, 1)) == 0) {
      throw StreamError(i == 0 ? "unexpected end of file while reading message"
                               : "unexpected end of file");
    }
    const auto byte = static_cast<std::uint8_t>(b);
    // Seven bits per byte, lowest group first: 0xAC 0x02 gives 44 + (2 << 7) = 300. The modulo
    // keeps the shift count below 64, beyond which a shift is undefined.
    length |= std::uint64_t{byte & 0x7fu} << ((7 * i) % 64);
    if (byte < 0x80) break;
  }
  // A length beyond the archive fails as the short read it would become.
  if (length > remaining_) throw StreamError("failed to fill whole buffer");
  read_growing_into(length, message_);
  return message_.span();
}

template <class Message, class Decode>
Message ArchiveReader::read_message(Decode decode) {
  // Reading stays outside the try block, so just the decoder's own errors are converted to
  // StreamError.
  const auto bytes = read_message_bytes();
  try {
    return decode(bytes);
  } catch (const protobuf::DecodeError& e) {
    throw StreamError(e.description());
  }
}

v1::FileMetadata ArchiveReader::read_file_meta() {
  return read_message<v1::FileMetadata>(v1::decode_file_metadata);
}

v1::ArrayHeader ArchiveReader::read_array_header() {
  return read_message<v1::ArrayHeader>(v1::decode_array_header);
}

v1::BlockTableHeader ArchiveReader::read_block_table_header() {
  return read_message<v1::BlockTableHeader>(v1::decode_block_table_header);
}

SectionDescriptor ArchiveReader::read_section_descriptor() {
  std::array<std::byte, kSectionDescriptorSize> raw;
  read_exact(raw);
  return {load_u64(&raw[0]), load_u64(&raw[8]), load_u64(&raw[16]), load_u64(&raw[24])};
}

void ArchiveReader::check_section_bounds(std::uint64_t offset, std::uint64_t size) const {
  const auto end = checked_add(offset, size);
  // The offset must stay below 2^63 because `seek_to` works with a signed distance. A sum that
  // wraps leaves `end` empty and fails too.
  if (offset < (std::uint64_t{1} << 63) && end && *end <= len_) return;
  Error e(ErrorKind::InvalidArchive, "section is out of archive bounds");
  // A section that would fit an archive of its own length is a short file
  // (a copy cut off, a write still running), not a corrupt header.
  if (offset < (std::uint64_t{1} << 63) && end && *end < (std::uint64_t{1} << 63)) {
    e.add_note(
        fmt::format("The archive is truncated: a section ends at byte {} of it, and only {} "
                    "bytes are there.",
                    *end, len_));
  }
  throw e;
}

void ArchiveReader::seek_to(std::uint64_t offset) {
  // offset < 2^63 and the position <= len, both checked by the caller's bounds.
  const std::uint64_t position = len_ - remaining_;
  // Unsigned wraparound carries backward moves: from position 500 to offset 100 the difference
  // becomes -400, and subtracting it below raises `remaining_` by 400.
  const auto delta = static_cast<std::int64_t>(offset - position);
  source_.seek_relative(delta);
  remaining_ -= static_cast<std::uint64_t>(delta);
}

void ArchiveReader::read_section_into(std::uint64_t offset, std::uint64_t size, AlignedBytes& out) {
  seek_to(offset);
  read_growing_into(size, out);
}

void ArchiveReader::read_growing_into(std::uint64_t size, AlignedBytes& out) {
  // Drops the previous content first, so that `done` counts from the start of the buffer. The
  // buffer then grows step by step, and the span is taken anew because growing can move it.
  out.set_len(0);
  read_growing(size, [&](std::uint64_t done, std::uint64_t step) {
    out.reserve(step);
    out.set_len(done + step);
    return out.span().subspan(done, step);
  });
}

// The start position is taken before the magic is written, so it marks the archive's first byte,
// from which `finalize` measures the section offsets.
ArchiveWriter::ArchiveWriter(BufferedSink& stream, v1::ArchiveType type)
    : stream_(stream), start_pos_(stream.position()) {
  stream_.write_all(kMagic);
  write_message(v1::FileMetadata{static_cast<std::int32_t>(type), v1::kLibVersionSemver});
}

template <class Message>
void ArchiveWriter::write_message(const Message& message) {
  // Cleared on entry as well, in case an earlier encoding threw and left bytes behind. The length
  // prefix written here is what `read_message_bytes` parses.
  scratch_.clear();
  v1::encode_length_delimited(message, scratch_);
  stream_.write_all(std::as_bytes(std::span(scratch_)));
  scratch_.clear();
}

// The template's body is in this source file, so a message type written from another one needs its
// own instantiation here or linking fails.
template void ArchiveWriter::write_message(const v1::FileMetadata&);
template void ArchiveWriter::write_message(const v1::ArrayHeader&);
template void ArchiveWriter::write_message(const v1::BlockTableHeader&);

}  // namespace nuv::archive
