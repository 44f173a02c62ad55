// Encoding and decoding of the nuv.v1 header messages.
#include "nuv/archive/schema.hpp"

#include <array>

#include <fmt/format.h>
#include <protozero/pbf_writer.hpp>

#include "nuv/archive/protobuf.hpp"

namespace nuv::v1 {

using archive::protobuf::DecodeError;
using archive::protobuf::in_field;
using archive::protobuf::Key;
using archive::protobuf::read_enum;
using archive::protobuf::read_message;
using archive::protobuf::read_repeated_uint32;
using archive::protobuf::read_repeated_uint64;
using archive::protobuf::read_string;
using archive::protobuf::read_uint32;
using archive::protobuf::read_uint64;
using archive::protobuf::WireReader;

// Converts the header messages to protobuf bytes and back. Encoding builds each nested message in
// a string of its own and then adds it to its parent, because the length goes before the content.
// Decoding starts from a default message in decode_top and passes each key to that message's merge
// function, which picks the field by tag and goes through read_message for nested ones. The merge
// functions share one WireReader and hand the remaining depth down, and in_field records where a
// failure happened. Enum fields keep their raw number in the message; the text and accessor
// functions are what map unknown numbers.
std::string_view archive_type_text(ArchiveType type) {
  switch (type) {
    case ArchiveType::Unspecified:
      return "Unspecified";
    case ArchiveType::BlockTable:
      return "BlockTable";
    case ArchiveType::ArrayV1:
      return "ArrayV1";
  }
  return "?";
}

std::string archive_type_decoded(std::int32_t value) {
  // The bound 2 is the last ArchiveType value. An added enumerator needs it raised, or its number
  // is reported as unknown.
  if (value >= 0 && value <= 2) {
    return fmt::format("Ok({})", archive_type_text(static_cast<ArchiveType>(value)));
  }
  return fmt::format("Err(UnknownEnumValue({}))", value);
}

std::string_view dtype_scalar_kind_name(std::int32_t value) {
  // Indexed by the enum number, so the order matters and the size has to stay kScalarKindMax + 1.
  static constexpr std::array<std::string_view, 15> kNames{
      "DTYPE_SCALAR_KIND_UNSPECIFIED", "DTYPE_SCALAR_KIND_I8",          "DTYPE_SCALAR_KIND_I16",
      "DTYPE_SCALAR_KIND_I32",         "DTYPE_SCALAR_KIND_I64",         "DTYPE_SCALAR_KIND_U8",
      "DTYPE_SCALAR_KIND_U16",         "DTYPE_SCALAR_KIND_U32",         "DTYPE_SCALAR_KIND_U64",
      "DTYPE_SCALAR_KIND_F16",         "DTYPE_SCALAR_KIND_F32",         "DTYPE_SCALAR_KIND_F64",
      "DTYPE_SCALAR_KIND_COMPLEX_F32", "DTYPE_SCALAR_KIND_COMPLEX_F64", "DTYPE_SCALAR_KIND_BOOL",
  };
  // Unknown numbers become 0 before indexing: both -1 and 99 give the first name instead of
  // reading outside the table.
  return kNames[static_cast<std::size_t>(scalar_kind_or_unspecified(value))];
}

std::int32_t scalar_kind_or_unspecified(std::int32_t value) {
  return value >= 0 && value <= kScalarKindMax ? value : kScalarKindUnspecified;
}

Endianness endianness_or_unspecified(std::int32_t value) {
  return value == 1 || value == 2 ? static_cast<Endianness>(value) : Endianness::Unspecified;
}

// ---- encoding: fields in number order, zero values and empty lists left
// out, present messages written even when empty.

namespace {

using Writer = protozero::pbf_writer;

// Leaving out a zero loses nothing, since an absent field keeps the member's default of 0 when
// decoded.
void add_nonzero(Writer& w, protozero::pbf_tag_type tag, std::uint64_t value) {
  if (value != 0) w.add_uint64(tag, value);
}

void add_enum(Writer& w, protozero::pbf_tag_type tag, std::int32_t value) {
  if (value != 0) w.add_enum(tag, value);
}

const std::string kEmpty;

}  // namespace

std::string encode(const FileMetadata& message) {
  std::string out;
  Writer w(out);
  add_enum(w, 1, message.archive_type);
  add_nonzero(w, 2, message.lib_version_semver);
  return out;
}

std::string encode(const ArrayHeader& message) {
  std::string out;
  Writer w(out);
  // Written packed, one key for the whole list; read_repeated_uint64 also accepts one key per
  // value.
  w.add_packed_uint64(1, message.shape.begin(), message.shape.end());
  w.add_packed_uint64(2, message.block_shape.begin(), message.block_shape.end());
  return out;
}

std::string encode(const Dtype& message) {
  std::string out;
  Writer w(out);
  // With monostate neither branch runs, and the message decodes to no kind again.
  if (const auto* scalar = std::get_if<DtypeScalar>(&message.kind)) {
    std::string body;
    Writer sw(body);
    add_enum(sw, 1, scalar->kind);
    add_enum(sw, 2, scalar->endianness);
    // Written even when kind and endianness are both 0, which keeps an unspecified scalar distinct
    // from a dtype without a kind.
    w.add_message(1, body);
  } else if (const auto* structure = std::get_if<DtypeStruct>(&message.kind)) {
    std::string body;
    Writer sw(body);
    for (const auto& field : structure->fields) {
      std::string field_body;
      Writer fw(field_body);
      if (!field.name.empty()) fw.add_string(1, field.name);
      add_nonzero(fw, 2, field.offset);
      // Recurses for nested types. A null dtype writes nothing and comes back as null.
      if (field.dtype) fw.add_message(3, encode(*field.dtype));
      // One record per field, even with an empty body, so the number and order of the fields
      // survive a round trip.
      sw.add_message(1, field_body);
    }
    w.add_message(2, body);
  }
  w.add_packed_uint32(3, message.shape.begin(), message.shape.end());
  add_nonzero(w, 4, message.itemsize);
  add_nonzero(w, 5, message.alignment);
  return out;
}

std::string encode(const BlockTableHeader& message) {
  std::string out;
  Writer w(out);
  if (message.dtype) w.add_message(1, encode(*message.dtype));
  add_nonzero(w, 2, message.nitems);
  add_nonzero(w, 3, message.block_size);
  if (message.codec) {
    std::string body;
    Writer cw(body);
    // A codec without zstd still writes its record below, and decodes as a present Codec with zstd
    // false.
    if (message.codec->zstd) cw.add_message(1, kEmpty);
    w.add_message(4, body);
  }
  for (const auto& filter : message.filters) {
    std::string body;
    Writer fw(body);
    // The tag comes from the filter table, which merge_filter searches by tag on the way back. A
    // filter without a kind keeps its place in the list as an empty record.
    if (filter.kind) fw.add_message(codec::filter_info(*filter.kind).wire_tag, kEmpty);
    w.add_message(5, body);
  }
  if (message.continuous_v1) w.add_message(7, kEmpty);
  return out;
}

// The body is encoded first because its size goes in front: a body of 300 bytes gets the prefix AC
// 02.
template <class Message>
void encode_length_delimited(const Message& message, std::string& out) {
  const std::string body = encode(message);
  archive::protobuf::append_varint(out, body.size());
  out += body;
}

// The template's body is in this source file, so other source files can link only against the
// instantiations listed here; a further message type needs its own line.
template void encode_length_delimited(const FileMetadata&, std::string&);
template void encode_length_delimited(const ArrayHeader&, std::string&);
template void encode_length_delimited(const BlockTableHeader&, std::string&);

// ---- decoding: any field order, unknown fields skipped, last value wins,
// nested messages merged.

namespace {

// An empty member message: every field in it is unknown.
void merge_empty(WireReader& r, Key key, int depth) {
  // Although no field is kept, the wire type, the length and the structure of the content are
  // still checked.
  read_message(r, key, depth, [&](Key k, int d) { r.skip_field(k, d); });
}

// Declared ahead because a struct field contains a dtype and a dtype contains struct fields.
void merge_dtype(Dtype& m, WireReader& r, Key key, int depth);

void merge_scalar(DtypeScalar& m, WireReader& r, Key key, int depth) {
  switch (key.tag) {
    case 1:
      return in_field("DtypeScalar", "kind", [&] { m.kind = read_enum(r, key); });
    case 2:
      return in_field("DtypeScalar", "endianness", [&] { m.endianness = read_enum(r, key); });
    default:
      return r.skip_field(key, depth);
  }
}

void merge_struct_field(DtypeStructField& m, WireReader& r, Key key, int depth) {
  switch (key.tag) {
    case 1:
      return in_field("Field", "name", [&] { read_string(r, key, m.name); });
    case 2:
      return in_field("Field", "offset", [&] { m.offset = read_uint32(r, key); });
    case 3:
      return in_field("Field", "dtype", [&] {
        // Created only when absent, so that a second occurrence of the field merges into the first
        // instead of replacing it.
        if (!m.dtype) m.dtype = std::make_unique<Dtype>();
        // A nested dtype lies three levels below the one around it: struct, field, dtype. From a
        // budget of 100, decode_dtype reaches the 33rd nested dtype with 1 left, and a field in a
        // struct there fails.
        read_message(r, key, depth, [&](Key k, int d) { merge_dtype(*m.dtype, r, k, d); });
      });
    default:
      return r.skip_field(key, depth);
  }
}

void merge_struct(DtypeStruct& m, WireReader& r, Key key, int depth) {
  // Unknown tags are skipped outside in_field, so an error in one names only the enclosing fields.
  if (key.tag != 1) return r.skip_field(key, depth);
  in_field("DtypeStruct", "fields", [&] {
    archive::protobuf::check_wire_type(archive::protobuf::WireType::LengthDelimited, key.wire_type);
    // Each occurrence is a new element, built apart and appended only once it has been read
    // completely.
    DtypeStructField field;
    read_message(r, key, depth, [&](Key k, int d) { merge_struct_field(field, r, k, d); });
    m.fields.push_back(std::move(field));
  });
}

// A oneof member message: merged into the member already there, or a fresh one.
template <class Member, class Merge>
void merge_member(std::variant<std::monostate, DtypeScalar, DtypeStruct>& kind, WireReader& r,
                  Key key, int depth, Merge merge) {
  // The same member seen twice merges: a scalar with only kind followed by one with only
  // endianness ends up with both.
  if (auto* current = std::get_if<Member>(&kind)) {
    read_message(r, key, depth, [&](Key k, int d) { merge(*current, r, k, d); });
    return;
  }
  Member fresh;
  read_message(r, key, depth, [&](Key k, int d) { merge(fresh, r, k, d); });
  // Another member replaces the current one, and only after its message was read without error: a
  // scalar followed by a struct leaves the struct.
  kind = std::move(fresh);
}

void merge_dtype(Dtype& m, WireReader& r, Key key, int depth) {
  switch (key.tag) {
    case 1:
      // Both members report "kind", the name of the oneof, so the path alone does not tell scalar
      // from struct.
      return in_field("Dtype", "kind",
                      [&] { merge_member<DtypeScalar>(m.kind, r, key, depth, merge_scalar); });
    case 2:
      return in_field("Dtype", "kind",
                      [&] { merge_member<DtypeStruct>(m.kind, r, key, depth, merge_struct); });
    case 3:
      // A repeated field, so later occurrences extend the shape, whereas the numbers below are
      // overwritten.
      return in_field("Dtype", "shape", [&] { read_repeated_uint32(r, key, m.shape); });
    case 4:
      // read_uint32 keeps the low 32 bits without an error: 2^32 + 8 is read as 8.
      return in_field("Dtype", "itemsize", [&] { m.itemsize = read_uint32(r, key); });
    case 5:
      return in_field("Dtype", "alignment", [&] { m.alignment = read_uint32(r, key); });
    default:
      return r.skip_field(key, depth);
  }
}

void merge_file_metadata(FileMetadata& m, WireReader& r, Key key, int depth) {
  switch (key.tag) {
    case 1:
      return in_field("FileMetadata", "archive_type", [&] { m.archive_type = read_enum(r, key); });
    case 2:
      return in_field("FileMetadata", "lib_version_semver",
                      [&] { m.lib_version_semver = read_uint64(r, key); });
    default:
      return r.skip_field(key, depth);
  }
}

void merge_array_header(ArrayHeader& m, WireReader& r, Key key, int depth) {
  switch (key.tag) {
    case 1:
      return in_field("ArrayHeader", "shape", [&] { read_repeated_uint64(r, key, m.shape); });
    case 2:
      return in_field("ArrayHeader", "block_shape",
                      [&] { read_repeated_uint64(r, key, m.block_shape); });
    default:
      return r.skip_field(key, depth);
  }
}

void merge_codec(Codec& m, WireReader& r, Key key, int depth) {
  if (key.tag != 1) return r.skip_field(key, depth);
  in_field("Codec", "kind", [&] {
    merge_empty(r, key, depth);
    // Set after the member was read, so the flag stands for a well-formed record.
    m.zstd = true;
  });
}

void merge_filter(Filter& m, WireReader& r, Key key, int depth) {
  const codec::FilterInfo* row = codec::filter_by_wire_tag(key.tag);
  // A tag without a row is skipped and leaves `kind` as it was. The filter is still appended by
  // the caller, so an unknown filter shows up as an entry without a kind rather than vanishing
  // from the list.
  if (row == nullptr) return r.skip_field(key, depth);
  in_field("Filter", "kind", [&] {
    merge_empty(r, key, depth);
    m.kind = row->id;
  });
}

void merge_block_table_header(BlockTableHeader& m, WireReader& r, Key key, int depth) {
  switch (key.tag) {
    case 1:
      return in_field("BlockTableHeader", "dtype", [&] {
        if (!m.dtype) m.dtype.emplace();
        read_message(r, key, depth, [&](Key k, int d) { merge_dtype(*m.dtype, r, k, d); });
      });
    case 2:
      return in_field("BlockTableHeader", "nitems", [&] { m.nitems = read_uint64(r, key); });
    case 3:
      return in_field("BlockTableHeader", "block_size",
                      [&] { m.block_size = read_uint64(r, key); });
    case 4:
      return in_field("BlockTableHeader", "codec", [&] {
        // The codec's presence is recorded even if its message turns out empty or holds only
        // unknown fields; zstd then stays false.
        if (!m.codec) m.codec.emplace();
        read_message(r, key, depth, [&](Key k, int d) { merge_codec(*m.codec, r, k, d); });
      });
    case 5:
      return in_field("BlockTableHeader", "filters", [&] {
        archive::protobuf::check_wire_type(archive::protobuf::WireType::LengthDelimited,
                                           key.wire_type);
        Filter filter;
        read_message(r, key, depth, [&](Key k, int d) { merge_filter(filter, r, k, d); });
        // Appended in file order, one entry per occurrence, and only after the whole filter
        // message was read.
        m.filters.push_back(filter);
      });
    case 7:
      // The path names the oneof here, not its member, as with "kind" above.
      return in_field("BlockTableHeader", "body_description", [&] {
        merge_empty(r, key, depth);
        m.continuous_v1 = true;
      });
    default:
      return r.skip_field(key, depth);
  }
}

// Fields missing from the bytes keep the defaults of a new Message, so an empty buffer decodes to
// a default message and not to an error. `merge` has to consume the payload of each key it is
// given.
template <class Message, class Merge>
Message decode_top(std::span<const std::byte> bytes, Merge merge) {
  Message m;
  archive::protobuf::read_top_level(
      bytes, [&](WireReader& r, Key key, int depth) { merge(m, r, key, depth); });
  return m;
}

}  // namespace

FileMetadata decode_file_metadata(std::span<const std::byte> bytes) {
  return decode_top<FileMetadata>(bytes, merge_file_metadata);
}

ArrayHeader decode_array_header(std::span<const std::byte> bytes) {
  return decode_top<ArrayHeader>(bytes, merge_array_header);
}

BlockTableHeader decode_block_table_header(std::span<const std::byte> bytes) {
  return decode_top<BlockTableHeader>(bytes, merge_block_table_header);
}

// Uses the same merge_dtype as a dtype nested in a table header, but starts with the full depth
// budget, one level more than it has there.
Dtype decode_dtype(std::span<const std::byte> bytes) {
  return decode_top<Dtype>(bytes, merge_dtype);
}

}  // namespace nuv::v1
