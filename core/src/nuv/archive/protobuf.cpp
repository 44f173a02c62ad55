// Protocol Buffers wire decoding: varints, keys, skipping, UTF-8 checks.
#include "nuv/archive/protobuf.hpp"

#include <fmt/format.h>
#include <protozero/buffer_string.hpp>
#include <protozero/varint.hpp>

namespace nuv::archive::protobuf {

// Reads the basic units of the wire format, from which the header decoders are built. A WireReader
// keeps one position in its buffer; each primitive moves it past what was read or throws a
// DecodeError, and nothing moves it back. The caller reads a key first and then hands it to a
// typed reader or to skip_field, which has to consume the whole payload before the next key is
// read. The errors thrown here hold only a reason; in_field adds the message and field names as
// they pass outward.
std::string_view wire_type_name(WireType type) {
  switch (type) {
    case WireType::Varint:
      return "Varint";
    case WireType::SixtyFourBit:
      return "SixtyFourBit";
    case WireType::LengthDelimited:
      return "LengthDelimited";
    case WireType::StartGroup:
      return "StartGroup";
    case WireType::EndGroup:
      return "EndGroup";
    case WireType::ThirtyTwoBit:
      return "ThirtyTwoBit";
  }
  return "?";
}

// Prints the path in the order it was pushed: a bad field name inside a table header's dtype reads
// "Field.name: DtypeStruct.fields: Dtype.kind: BlockTableHeader.dtype: " before the reason.
std::string DecodeError::description() const {
  std::string out = "failed to decode Protobuf message: ";
  for (const auto& [message, field] : path_)
    out += fmt::format("{}.{}: ", message, field);
  out += reason_;
  return out;
}

std::uint64_t WireReader::varint() {
  // At most 10 bytes, and the tenth may only carry the 64th bit.
  std::uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    // A buffer that ends inside a varint gives the same error as one that is too long.
    if (pos_ >= bytes_.size()) break;
    const auto b = static_cast<std::uint8_t>(bytes_[pos_++]);
    // Seven bits per byte, lowest group first: AC 02 gives 0x2C | (2 << 7) = 300.
    value |= std::uint64_t{b & 0x7fu} << (7 * i);
    if (b < 0x80) {
      if (i == 9 && b > 1) break;
      return value;
    }
  }
  throw DecodeError("invalid varint");
}

Key WireReader::key() {
  const std::uint64_t key = varint();
  if (key > UINT32_MAX) throw DecodeError(fmt::format("invalid key value: {}", key));
  const unsigned wire = key & 7;
  if (wire > 5) throw DecodeError(fmt::format("invalid wire type value: {}", wire));
  // The key's low three bits are the wire type and the rest is the tag: key 26 is tag 3 with wire
  // type 2.
  const auto tag = static_cast<std::uint32_t>(key >> 3);
  if (tag == 0) throw DecodeError("invalid tag value: 0");
  return {tag, static_cast<WireType>(wire)};
}

std::span<const std::byte> WireReader::bytes() {
  const std::uint64_t len = varint();
  // Compared as 64-bit values before the cast, so that a huge length cannot wrap to a small one
  // where size_t is narrower.
  if (len > remaining()) throw DecodeError("buffer underflow");
  const auto out = bytes_.subspan(pos_, static_cast<std::size_t>(len));
  pos_ += static_cast<std::size_t>(len);
  return out;
}

// Gives the end as the count of bytes that will remain there, which delimited() compares with
// remaining(): 10 bytes left and a length of 4 give 6.
std::size_t WireReader::delimited_limit() {
  const std::uint64_t len = varint();
  if (len > remaining()) throw DecodeError("buffer underflow");
  return remaining() - static_cast<std::size_t>(len);
}

void WireReader::skip_field(Key key, int depth) {
  if (depth <= 0) throw DecodeError("recursion limit reached");
  std::uint64_t len = 0;
  switch (key.wire_type) {
    case WireType::Varint:
      // The varint is consumed here and len stays 0, so the shared step at the end moves nothing.
      varint();
      break;
    case WireType::ThirtyTwoBit:
      len = 4;
      break;
    case WireType::SixtyFourBit:
      len = 8;
      break;
    case WireType::LengthDelimited:
      len = varint();
      break;
    case WireType::StartGroup:
      for (;;) {
        const Key inner = this->key();
        if (inner.wire_type == WireType::EndGroup) {
          if (inner.tag != key.tag) throw DecodeError("unexpected end group tag");
          break;
        }
        // Each group level spends one of `depth`. With depth 1 an empty group still passes, but a
        // field inside it throws.
        skip_field(inner, depth - 1);
      }
      break;
    case WireType::EndGroup:
      throw DecodeError("unexpected end group tag");
  }
  if (len > remaining()) throw DecodeError("buffer underflow");
  pos_ += static_cast<std::size_t>(len);
}

void check_wire_type(WireType expected, WireType actual) {
  if (expected != actual) {
    throw DecodeError(fmt::format("invalid wire type: {} (expected {})", wire_type_name(actual),
                                  wire_type_name(expected)));
  }
}

std::uint64_t read_uint64(WireReader& r, Key key) {
  check_wire_type(WireType::Varint, key.wire_type);
  return r.varint();
}

namespace {
// Values are appended and `out` is not cleared, so packed runs and single values of one field add
// up in file order. For a 32-bit T the cast keeps the low 32 bits.
template <class T>
void read_repeated(WireReader& r, Key key, std::vector<T>& out) {
  if (key.wire_type == WireType::LengthDelimited) {
    r.delimited([&] { out.push_back(static_cast<T>(r.varint())); });
    return;
  }
  out.push_back(static_cast<T>(read_uint64(r, key)));
}
}  // namespace

void read_repeated_uint64(WireReader& r, Key key, std::vector<std::uint64_t>& out) {
  read_repeated(r, key, out);
}

void read_repeated_uint32(WireReader& r, Key key, std::vector<std::uint32_t>& out) {
  read_repeated(r, key, out);
}

void read_string(WireReader& r, Key key, std::string& out) {
  check_wire_type(WireType::LengthDelimited, key.wire_type);
  const auto bytes = r.bytes();
  if (!is_utf8(bytes)) {
    out.clear();
    throw DecodeError("invalid string value: data is not UTF-8 encoded");
  }
  out.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

bool is_utf8(std::span<const std::byte> bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  // The bounds test comes first, so a sequence cut off by the end of the buffer is refused without
  // reading past it.
  auto cont = [&](std::size_t k) { return k < n && (at(k) & 0xC0) == 0x80; };
  while (i < n) {
    const std::uint8_t b = at(i);
    if (b < 0x80) {
      ++i;
    } else if (b >= 0xC2 && b <= 0xDF) {
      if (!cont(i + 1)) return false;
      i += 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      if (!cont(i + 1) || !cont(i + 2)) return false;
      const std::uint8_t b1 = at(i + 1);
      if (b == 0xE0 && b1 < 0xA0) return false;   // overlong
      if (b == 0xED && b1 >= 0xA0) return false;  // surrogates
      i += 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return false;
      const std::uint8_t b1 = at(i + 1);
      if (b == 0xF0 && b1 < 0x90) return false;   // overlong
      if (b == 0xF4 && b1 >= 0x90) return false;  // above U+10FFFF
      i += 4;
    } else {
      // Reached by stray continuation bytes, by C0 and C1, which could only start overlong forms,
      // and by F5 and up, which lie beyond U+10FFFF.
      return false;
    }
  }
  return true;
}

void append_varint(std::string& out, std::uint64_t value) {
  protozero::add_varint_to_buffer(&out, value);
}

}  // namespace nuv::archive::protobuf
