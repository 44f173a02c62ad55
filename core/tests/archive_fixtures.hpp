// Shared helpers for the archive tests: an in-memory seekable stream (which,
// like BytesIO, zero-fills when written past its end), hex byte strings, and
// a builder for hand-made archives whose parts can be replaced one by one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nuv/archive/common.hpp"
#include "nuv/archive/protobuf.hpp"
#include "nuv/archive/schema.hpp"
#include "nuv/archive/stream.hpp"
#include "nuv/storage/block.hpp"

namespace nuv::test {

using Bytes = std::vector<std::byte>;

// "0a 04 08" -> bytes
inline Bytes hex(std::string_view text) {
  Bytes out;
  unsigned value = 0;
  int digits = 0;
  for (char c : text) {
    if (c == ' ') continue;
    // Takes lower-case digits only: '0' to '9' give 0 to 9 and 'a' to 'f' give 10 to 15, so "1f"
    // becomes 1 * 16 + 15 = 31. Spaces are skipped wherever they stand, even between the two
    // digits of a byte.
    value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
    if (++digits == 2) {
      out.push_back(static_cast<std::byte>(value));
      value = 0;
      digits = 0;
    }
  }
  // An unpaired last digit is dropped: "0a 0" gives one byte.
  return out;
}

inline Bytes string_bytes(const std::string& s) {
  Bytes out(s.size());
  if (!s.empty()) std::memcpy(out.data(), s.data(), s.size());
  return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Reads, writes and seeks share one position, so a test that writes an archive must seek back
// before reading it. The counters go up before the failure switches are looked at, so a failed
// read or seek is counted too.
class MemoryStream final : public archive::ByteSource, public archive::ByteSink {
 public:
  MemoryStream() = default;
  explicit MemoryStream(Bytes bytes) : bytes_(std::move(bytes)) {}

  std::size_t read(std::span<std::byte> out) override {
    ++reads;
    if (fail_reads) throw archive::StreamError("read failed on purpose");
    // The position may lie past the end after a seek; the first test keeps the unsigned
    // subtraction from wrapping and gives 0, the end of the stream.
    const std::size_t n = pos_ >= bytes_.size() ? 0 : std::min(out.size(), bytes_.size() - pos_);
    if (n != 0) std::memcpy(out.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  void seek_relative(std::int64_t delta) override { seek(delta, archive::Whence::Current); }
  std::size_t write(std::span<const std::byte> bytes) override {
    if (fail_writes_after == 0) throw archive::StreamError("write failed on purpose");
    // Counts down to the failing write: 2 lets two writes through and the third throws. A negative
    // value is left alone, so it never reaches 0.
    if (fail_writes_after > 0) --fail_writes_after;
    // With 4 bytes held and the position at 10, writing 2 bytes grows the buffer to 12 and leaves
    // bytes 4 to 9 zero.
    if (bytes_.size() < pos_ + bytes.size()) bytes_.resize(pos_ + bytes.size());
    if (!bytes.empty()) std::memcpy(bytes_.data() + pos_, bytes.data(), bytes.size());
    pos_ += bytes.size();
    return bytes.size();
  }
  void flush() override { ++flushes; }
  std::uint64_t seek(std::int64_t offset, archive::Whence whence) override {
    ++seeks;
    if (fail_seeks) throw archive::StreamError("seek failed on purpose");
    const std::int64_t base = whence == archive::Whence::Start ? 0
                              : whence == archive::Whence::Current
                                  ? static_cast<std::int64_t>(pos_)
                                  : static_cast<std::int64_t>(bytes_.size());
    // Checked before the position changes, so a refused seek leaves it where it was. There is no
    // upper bound: seeking past the end is allowed.
    if (base + offset < 0) throw archive::StreamError("negative seek");
    pos_ = static_cast<std::size_t>(base + offset);
    return pos_;
  }

  const Bytes& bytes() const { return bytes_; }
  std::size_t position() const { return pos_; }

  int reads = 0;
  int seeks = 0;
  int flushes = 0;
  bool fail_reads = false;
  bool fail_seeks = false;
  int fail_writes_after = -1;  // writes allowed before failing; -1 never

 private:
  Bytes bytes_;
  std::size_t pos_ = 0;
};

inline Bytes length_delimited(const Bytes& body) {
  std::string prefix;
  archive::protobuf::append_varint(prefix, body.size());
  return concat({string_bytes(prefix), body});
}

// Overwrites 8 bytes in place in the machine's byte order; `out` must already reach `at + 8`.
inline void put_u64(Bytes& out, std::size_t at, std::uint64_t v) {
  std::memcpy(out.data() + at, &v, 8);
}

// A hand-made archive. Defaults describe a valid u8 array of shape [3] in
// blocks of [2] whose two blocks are the given stored bytes; the header
// parts are message bodies (without length prefix).
struct ArchiveParts {
  Bytes magic = string_bytes("nuv1");
  Bytes meta = hex("08 02 10 80 80 0c");
  Bytes array_header = hex("0a 01 03 12 01 02");
  // u8 scalar, nitems 4, block_size 2, zstd, no filter, continuous
  Bytes table_header = hex("0a 0a 0a 04 08 05 10 01 20 01 28 01 10 04 18 02 22 02 0a 00 3a 00");
  std::optional<archive::SectionDescriptor> descriptor;  // derived when unset
  // When these are given, `blocks` is ignored: stored bytes must then come through `data`.
  std::vector<storage::BlockLocationPair> locations;     // derived when empty
  Bytes data;
  std::vector<Bytes> blocks;  // appended to data, located in order
  std::size_t start = 0;      // absolute position of the archive (for padding)

  Bytes build() const {
    Bytes out = concat({magic, length_delimited(meta), length_delimited(array_header),
                        length_delimited(table_header)});
    const std::size_t descriptor_at = out.size();
    out.resize(out.size() + 32);
    // Aligns the location table to 8 bytes in the enclosing stream, hence `start` in the sum. The
    // defaults end at 73 here, so 7 zeros put the table at 80.
    while ((start + out.size()) % 8 != 0)
      out.push_back(std::byte{0});
    const std::size_t locations_at = out.size();
    auto table = locations;
    Bytes body = data;
    if (table.empty()) {
      // Two blocks share a pair, rounded up: 3 blocks take 2 pairs, and block 2 goes to slot 0 of
      // pair 1.
      table.resize((blocks.size() + 1) / 2);
      for (std::size_t i = 0; i < blocks.size(); ++i) {
        // Offsets count from the start of the data section, not of the archive: with 5 bytes in
        // `data`, the first block is at 5.
        table[i / 2].offset[i % 2] = body.size();
        table[i / 2].length[i % 2] = static_cast<std::uint32_t>(blocks[i].size());
        body.insert(body.end(), blocks[i].begin(), blocks[i].end());
      }
    }
    const std::size_t table_bytes = table.size() * sizeof(storage::BlockLocationPair);
    out.resize(out.size() + table_bytes);
    if (table_bytes != 0) std::memcpy(out.data() + locations_at, table.data(), table_bytes);
    const std::size_t data_at = out.size();
    out.insert(out.end(), body.begin(), body.end());
    // Section offsets count from the archive's own first byte, without `start`. A descriptor set
    // by the test replaces all four values but moves no bytes.
    const archive::SectionDescriptor d = descriptor.value_or(
        archive::SectionDescriptor{locations_at, table_bytes, data_at, body.size()});
    // Filled in last, since the offsets are known only once everything is laid out; the four
    // values take up the 32 bytes reserved above.
    put_u64(out, descriptor_at, d.locations_offset);
    put_u64(out, descriptor_at + 8, d.locations_len);
    put_u64(out, descriptor_at + 16, d.data_offset);
    put_u64(out, descriptor_at + 24, d.data_len);
    return out;
  }
};

}  // namespace nuv::test
