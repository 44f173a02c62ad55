// Protocol Buffers wire format: the decoding primitives behind the archive
// headers, with errors that name the message fields they occurred in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuv::archive::protobuf {

enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};
std::string_view wire_type_name(WireType type);

// Nested messages allowed below the outermost one.
inline constexpr int kRecursionLimit = 100;

// A decode failure: the reason plus the (message, field) pairs it passed
// through, innermost first.
class DecodeError : public std::exception {
 public:
  explicit DecodeError(std::string reason) : reason_(std::move(reason)) {}
  void push(std::string_view message, std::string_view field) {
    path_.emplace_back(message, field);
  }
  // "failed to decode Protobuf message: Msg.field: ...: reason"
  std::string description() const;
  const char* what() const noexcept override { return reason_.c_str(); }

 private:
  std::string reason_;
  std::vector<std::pair<std::string_view, std::string_view>> path_;
};

struct Key {
  std::uint32_t tag;
  WireType wire_type;
};

// Reads one buffer front to back. Nested messages are not cut out of the
// buffer: their fields are read from the whole rest of it and checked against
// the declared end afterwards, so an overrun is told apart from a short buffer.
class WireReader {
 public:
  explicit WireReader(std::span<const std::byte> bytes) : bytes_(bytes) {}

  std::size_t remaining() const { return bytes_.size() - pos_; }
  std::uint64_t varint();
  Key key();
  // Length-delimited payload bytes ("buffer underflow" when short).
  std::span<const std::byte> bytes();
  // Skips an unknown field of any wire type, groups included.
  void skip_field(Key key, int depth);

  // Runs `each` until the end declared by a length prefix.
  template <class F>
  void delimited(F&& each) {
    const std::size_t limit = delimited_limit();
    while (remaining() > limit)
      each();
    if (remaining() != limit) throw DecodeError("delimited length exceeded");
  }

 private:
  std::size_t delimited_limit();
  std::span<const std::byte> bytes_;
  std::size_t pos_ = 0;
};

void check_wire_type(WireType expected, WireType actual);

// Field decoders. Each checks the wire type first.
std::uint64_t read_uint64(WireReader& r, Key key);
inline std::uint32_t read_uint32(WireReader& r, Key key) {
  return static_cast<std::uint32_t>(read_uint64(r, key));
}
inline std::int32_t read_enum(WireReader& r, Key key) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(read_uint64(r, key)));
}
// A repeated varint field, packed or one value per key.
void read_repeated_uint64(WireReader& r, Key key, std::vector<std::uint64_t>& out);
void read_repeated_uint32(WireReader& r, Key key, std::vector<std::uint32_t>& out);
// Replaces `out`; refuses text that is not UTF-8.
void read_string(WireReader& r, Key key, std::string& out);

// A nested message: `merge_field(Key, depth)` is called for each of its
// fields, with one level of the recursion budget spent.
template <class MergeField>
void read_message(WireReader& r, Key key, int depth, MergeField&& merge_field) {
  check_wire_type(WireType::LengthDelimited, key.wire_type);
  if (depth <= 0) throw DecodeError("recursion limit reached");
  r.delimited([&] { merge_field(r.key(), depth - 1); });
}

// The outermost message: fields until the end of the buffer.
template <class MergeField>
void read_top_level(std::span<const std::byte> bytes, MergeField&& merge_field) {
  WireReader r(bytes);
  while (r.remaining() > 0)
    merge_field(r, r.key(), kRecursionLimit);
}

// Runs one field's decoder; a failure gets the field's place in its path.
template <class F>
void in_field(std::string_view message, std::string_view field, F&& decode) {
  try {
    decode();
  } catch (DecodeError& e) {
    e.push(message, field);
    throw;
  }
}

bool is_utf8(std::span<const std::byte> bytes);

// Encoding helpers over a std::string buffer.
void append_varint(std::string& out, std::uint64_t value);

}  // namespace nuv::archive::protobuf
