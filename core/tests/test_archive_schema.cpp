// Header messages: exact encodings, what the decoder accepts beyond them, every
// decode error with its field path, and element types to and from messages.
#include <string>

#include <gtest/gtest.h>

#include "archive_fixtures.hpp"
#include "nuv/archive/dtype.hpp"
#include "nuv/archive/protobuf.hpp"
#include "nuv/archive/schema.hpp"

using namespace nuv;
using nuv::test::Bytes;
using nuv::test::concat;
using nuv::test::hex;
using nuv::test::string_bytes;

namespace {

// Keeps the length prefix in the result, so the expected strings open with the body's byte count.
// FileMetadata's 06, for instance, counts the six bytes that follow it.
Bytes delimited(const auto& message) {
  std::string out;
  v1::encode_length_delimited(message, out);
  return string_bytes(out);
}

// A block table of 12 F32 items in blocks of 4. It is returned by value, so a test can change its
// copy and encode again to see what one field contributes.
v1::BlockTableHeader f32_header() {
  v1::BlockTableHeader h;
  h.dtype = archive::dtype_to_proto(Dtype::scalar(DtypeScalarKind::F32));
  h.nitems = 12;
  h.block_size = 4;
  // The flag has no byte of its own. Setting it writes an empty submessage, so the codec appears
  // as 22 02 0a 00.
  h.codec = v1::Codec{true};
  h.filters = {{v1::Filter::Kind::ByteShuffle}};
  h.continuous_v1 = true;
  return h;
}

// Runs one decoder and reduces the outcome to text. Only DecodeError is caught, so an exception of
// another type escapes and fails the test instead of passing for a decode error.
template <class Decode>
std::string decode_error(Decode decode, const Bytes& bytes) {
  try {
    decode(bytes);
  } catch (const archive::protobuf::DecodeError& e) {
    return e.description();
  }
  return "no error";
}

std::string header_error(const Bytes& bytes) {
  return decode_error(v1::decode_block_table_header, bytes);
}

// Two F32 fields with no gap between them: x fills bytes 0 to 3, y bytes 4 to 7, which gives the
// size of 8.
Dtype record_xy() {
  std::vector<DtypeField> fields;
  fields.push_back({"x", 0, Dtype::scalar(DtypeScalarKind::F32)});
  fields.push_back({"y", 4, Dtype::scalar(DtypeScalarKind::F32)});
  return Dtype::new_struct(std::move(fields), {}, 8, Alignment::of(4));
}

}  // namespace

TEST(ArchiveSchema, ExactEncodings) {
  // The varint 80 80 0c carries 12 in its third 7-bit group, so it reads 12 * 2^14 = 196608.
  EXPECT_EQ(delimited(v1::FileMetadata{2, v1::kLibVersionSemver}), hex("06 08 02 10 80 80 0c"));
  EXPECT_EQ(delimited(v1::ArrayHeader{{10}, {4}}), hex("06 0a 01 0a 12 01 04"));
  // Empty repeated fields write nothing at all, not even a tag with length zero, so only the
  // prefix 00 remains.
  EXPECT_EQ(delimited(v1::ArrayHeader{}), hex("00"));
  EXPECT_EQ(
      delimited(f32_header()),
      hex("1a 0a 0a 0a 04 08 0a 10 01 20 04 28 04 10 0c 18 04 22 02 0a 00 2a 02 0a 00 3a 00"));
  auto header = f32_header();
  header.filters = {{v1::Filter::Kind::BitShuffle}};
  // A zero nitems is left out like any default scalar. The two bytes 10 0c vanish and the prefix
  // drops from 1a (26) to 18 (24). The filter change costs no bytes, since it only turns the inner
  // tag 0a into 12.
  header.nitems = 0;
  EXPECT_EQ(delimited(header),
            hex("18 0a 0a 0a 04 08 0a 10 01 20 04 28 04 18 04 22 02 0a 00 2a 02 12 00 3a 00"));

  // The offset 0 of x is omitted while y writes 10 04, so the first field takes 0f (15) bytes and
  // the second 11 (17). With two bytes of tag and length for each, the struct comes to 24 (36)
  // bytes.
  EXPECT_EQ(string_bytes(v1::encode(archive::dtype_to_proto(record_xy()))),
            hex("12 24 0a 0f 0a 01 78 1a 0a 0a 04 08 0a 10 01 20 04 28 04 0a 11 0a 01 79 10 04 1a "
                "0a 0a 04 08 0a 10 01 20 04 28 04 20 08 28 04"));
  Dtype inner = Dtype::scalar(DtypeScalarKind::F64);
  const std::uint16_t shape[] = {2, 3};
  // The item size covers the whole inner shape: 8 bytes * 2 * 3 = 48, written as 20 30. The
  // alignment stays that of one F64.
  inner.set_shape(shape);
  EXPECT_EQ(string_bytes(v1::encode(archive::dtype_to_proto(inner))),
            hex("0a 04 08 0b 10 01 1a 02 02 03 20 30 28 08"));
  // A struct without fields must still write its oneof member as 12 00, or a reader could not tell
  // it from a dtype with no kind. The item size of 0 is dropped as a default.
  v1::Dtype empty_struct;
  empty_struct.kind = v1::DtypeStruct{};
  empty_struct.alignment = 1;
  EXPECT_EQ(string_bytes(v1::encode(empty_struct)), hex("12 00 28 01"));
}

TEST(ArchiveSchema, DecoderAcceptsWhatProtobufAllows) {
  const auto canonical = v1::decode_array_header(hex("0a 02 05 06 12 02 01 02"));
  // Unpacked values, a mix of both forms, reordered fields and unknown
  // fields of every wire type (a group with a nested group included).
  const Bytes variants[] = {
      hex("08 05 08 06 10 01 10 02"),
      hex("12 01 01 0a 01 05 10 02 08 06"),
      hex("18 07 0a 02 05 06 21 01 02 03 04 05 06 07 08 12 02 01 02 2a 01 00 35 01 02 03 04"),
      hex("0a 02 05 06 1b 08 01 23 10 02 24 1c 12 02 01 02"),
  };
  // The group in the last variant holds 08 01 and 10 02, which carry the field numbers of shape
  // and block_shape. Skipping has to swallow the group whole, or 1 and 2 would end up among the
  // dimensions.
  for (const auto& bytes : variants) {
    const auto decoded = v1::decode_array_header(bytes);
    EXPECT_EQ(decoded.shape, canonical.shape);
    EXPECT_EQ(decoded.block_shape, canonical.block_shape);
  }
  // Last scalar wins; a message seen twice is merged; the last oneof member wins.
  const auto meta = v1::decode_file_metadata(hex("08 01 08 02"));
  EXPECT_EQ(meta.archive_type, 2);
  const auto header =
      v1::decode_block_table_header(hex("0a 02 20 04 0a 02 28 04 2a 04 0a 00 12 00"));
  // The first dtype message holds only the item size and the second only the alignment, so seeing
  // 4 in both proves a merge; replacing would leave the item size at 0. The filter's two members
  // lie inside one submessage, hence one filter and not two.
  ASSERT_TRUE(header.dtype.has_value());
  EXPECT_EQ(header.dtype->itemsize, 4u);
  EXPECT_EQ(header.dtype->alignment, 4u);
  ASSERT_EQ(header.filters.size(), 1u);
  EXPECT_EQ(header.filters[0].kind, v1::Filter::Kind::BitShuffle);
  // uint32 and enum fields keep the low 32 bits.
  const auto wide = v1::decode_dtype(hex("20 ff ff ff ff 1f 0a 06 08 ff ff ff ff 0f"));
  // ff ff ff ff 1f encodes 2^33 - 1, and the cut to 32 bits leaves 0xffffffff. The kind's ff ff ff
  // ff 0f is 0xffffffff already and reads as -1 in a signed 32-bit enum.
  EXPECT_EQ(wide.itemsize, 0xffffffffu);
  EXPECT_EQ(std::get<v1::DtypeScalar>(wide.kind).kind, -1);
}

TEST(ArchiveSchema, DecodeErrorsNameTheirPath) {
  const std::string prefix = "failed to decode Protobuf message: ";
  // The bytes are hex text. The expected text leaves out the shared prefix, which the loop adds
  // back.
  struct Case {
    const char* bytes;
    const char* text;
  };
  // A path appears once a known field has been matched; a bad key, a stray group end or a broken
  // unknown field is reported without one. The three nitems varints are cut off, too large for 64
  // bits, and eleven bytes long. 07 has both a bad wire type and tag 0, and the wire type is
  // reported. 0a 05 00 runs out of buffer, whereas in 0a 01 20 04 the value 04 exists but lies
  // beyond the one-byte message. 7b 84 01 opens group 15 and closes group 16.
  const Case cases[] = {
      {"10", "BlockTableHeader.nitems: invalid varint"},
      {"10 ff ff ff ff ff ff ff ff ff 7f", "BlockTableHeader.nitems: invalid varint"},
      {"10 80 80 80 80 80 80 80 80 80 80 01", "BlockTableHeader.nitems: invalid varint"},
      {"80 80 80 80 80 01", "invalid key value: 34359738368"},
      {"0e", "invalid wire type value: 6"},
      {"07", "invalid wire type value: 7"},
      {"00", "invalid tag value: 0"},
      {"12 00", "BlockTableHeader.nitems: invalid wire type: LengthDelimited (expected Varint)"},
      {"0d 00 00 00 00",
       "BlockTableHeader.dtype: invalid wire type: ThirtyTwoBit (expected "
       "LengthDelimited)"},
      {"0a 05 00", "BlockTableHeader.dtype: buffer underflow"},
      {"0a 01 20 04", "BlockTableHeader.dtype: delimited length exceeded"},
      {"0a 04 0a 02 08 0a 2a 01", "BlockTableHeader.filters: buffer underflow"},
      {"2a 02 0a 01", "Filter.kind: BlockTableHeader.filters: buffer underflow"},
      {"22 02 08 00",
       "Codec.kind: BlockTableHeader.codec: invalid wire type: Varint (expected LengthDelimited)"},
      {"0c", "BlockTableHeader.dtype: invalid wire type: EndGroup (expected LengthDelimited)"},
      {"3a 02 18 ff", "BlockTableHeader.body_description: invalid varint"},
      {"7c", "unexpected end group tag"},
      {"7b 84 01", "unexpected end group tag"},
      {"7b 7c", "no error"},
      {"7b", "invalid varint"},
      {"7a 05 00", "buffer underflow"},
  };
  for (const auto& c : cases) {
    // Wrapping the literal in std::string compares characters; two char pointers would compare
    // addresses.
    const std::string expected = c.text == std::string("no error") ? c.text : prefix + c.text;
    EXPECT_EQ(header_error(hex(c.bytes)), expected) << c.bytes;
  }
  // The innermost field first: the scalar kind's varint runs into the end
  // of the whole buffer.
  EXPECT_EQ(header_error(hex("0a 03 0a 01 08")),
            prefix + "DtypeScalar.kind: Dtype.kind: BlockTableHeader.dtype: invalid varint");
  // A varint that runs past the end of its messages overruns them.
  EXPECT_EQ(header_error(hex("0a 04 0a 02 08 80 01 00")),
            prefix + "Dtype.kind: BlockTableHeader.dtype: delimited length exceeded");
  // c3 opens a two-byte UTF-8 sequence, but 28 is not a continuation byte. The lengths are all
  // consistent, so the string check is what fails.
  EXPECT_EQ(decode_error(v1::decode_dtype, hex("12 06 0a 04 0a 02 c3 28")),
            prefix +
                "Field.name: DtypeStruct.fields: Dtype.kind: invalid string value: data is "
                "not UTF-8 encoded");
  // The packed run ends exactly where the buffer does, so the open varint 80 finds no next byte.
  // In the block_shape case below a byte does follow, and 80 01 completes one byte past the
  // two-byte run, which gives the other error.
  EXPECT_EQ(decode_error(v1::decode_array_header, hex("0a 03 01 02 80")),
            prefix + "ArrayHeader.shape: invalid varint");
  EXPECT_EQ(decode_error(v1::decode_array_header, hex("12 02 01 80 01")),
            prefix + "ArrayHeader.block_shape: delimited length exceeded");
  EXPECT_EQ(decode_error(v1::decode_file_metadata, hex("08")),
            prefix + "FileMetadata.archive_type: invalid varint");
}

TEST(ArchiveSchema, RecursionLimitCountsNestedMessages) {
  // n levels of struct nesting: Dtype > (DtypeStruct > Field > Dtype) x n.
  auto nested = [](int levels) {
    Bytes body = hex("0a 00");  // innermost dtype: an empty scalar member
    // Builds from the inside out. Each turn wraps the body as a field's dtype, that field as a
    // struct member and the struct as a dtype's kind, adding three nested messages.
    for (int i = 0; i < levels; ++i) {
      const Bytes field = concat({hex("1a"), test::length_delimited(body)});
      const Bytes structure = concat({hex("0a"), test::length_delimited(field)});
      body = concat({hex("12"), test::length_delimited(structure)});
    }
    return body;
  };
  // 33 struct levels and the scalar member: 3 x 33 + 1 = 100 nested messages.
  const Bytes deepest = nested(33);
  EXPECT_NO_THROW(v1::decode_dtype(deepest));
  // One level deeper, 103 nested messages: refused, with the whole path.
  const std::string message = decode_error(v1::decode_dtype, nested(34));
  EXPECT_NE(message.find("recursion limit reached"), std::string::npos) << message;
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(message.rfind("failed to decode Protobuf message: ", 0), 0u) << message;
  // Paths list the innermost field first, so the three outermost fields come last, directly before
  // the cause.
  EXPECT_NE(message.find("Field.dtype: DtypeStruct.fields: Dtype.kind: recursion"),
            std::string::npos)
      << message;
  // Inside the deepest allowed message even an unknown field cannot be skipped.
  Bytes unknown_inside = hex("0a 02 18 01");
  // The same 33 wraps as nested(33), which decodes. Only the scalar's content differs, 18 01
  // instead of nothing, so the refusal comes from skipping that field and not from the struct
  // levels.
  for (int i = 0; i < 33; ++i) {
    const Bytes field = concat({hex("1a"), test::length_delimited(unknown_inside)});
    const Bytes structure = concat({hex("0a"), test::length_delimited(field)});
    unknown_inside = concat({hex("12"), test::length_delimited(structure)});
  }
  EXPECT_NE(decode_error(v1::decode_dtype, unknown_inside).find("recursion limit reached"),
            std::string::npos);
}

// ---- element types

namespace {

// Fills the message by hand instead of going through dtype_to_proto, so that tests can state
// values such as alignment 3 or scalar kind -3.
v1::Dtype scalar_message(std::int32_t kind, std::int32_t endianness, std::uint32_t itemsize,
                         std::uint32_t alignment, std::vector<std::uint32_t> shape = {}) {
  v1::Dtype m;
  m.kind = v1::DtypeScalar{kind, endianness};
  m.itemsize = itemsize;
  m.alignment = alignment;
  m.shape = std::move(shape);
  return m;
}

// Takes the field list by value and moves it on, so callers hand over the nested dtype messages. A
// null pointer in a field stands for a dtype that was never sent.
v1::Dtype struct_message(std::vector<v1::DtypeStructField> fields, std::uint32_t itemsize,
                         std::uint32_t alignment, std::vector<std::uint32_t> shape = {}) {
  v1::Dtype m;
  m.kind = v1::DtypeStruct{std::move(fields)};
  m.itemsize = itemsize;
  m.alignment = alignment;
  m.shape = std::move(shape);
  return m;
}

// Acceptance comes back as Io with "no error". No case in EveryRefusal expects that pair, so a
// message wrongly accepted fails on both kind and text.
std::pair<ErrorKind, std::string> from_proto_error(const v1::Dtype& m) {
  try {
    archive::dtype_from_proto(m);
  } catch (const Error& e) {
    return {e.kind(), e.message()};
  }
  return {ErrorKind::Io, "no error"};
}

}  // namespace

TEST(ArchiveDtype, RoundTripsEveryScalarInnerShapeAndNestedStruct) {
  std::vector<Dtype> dtypes;
  for (int k = 0; k < kScalarKindCount; ++k) {
    Dtype d = Dtype::scalar(static_cast<DtypeScalarKind>(k));
    dtypes.push_back(d);
    // d was copied into the list before it gets a shape, so both forms are tested. The 1 in the
    // middle has to survive, although it does not change the element count.
    const std::uint16_t shape[] = {2, 1, 3};
    d.set_shape(shape);
    dtypes.push_back(d);
  }
  dtypes.push_back(record_xy());
  // Three padding bytes follow flag so that xy starts at 4. The two unnamed fields end at 16, and
  // the outer shape of 2 doubles that to the 32 passed as size.
  std::vector<DtypeField> outer;
  outer.push_back({"flag", 0, Dtype::scalar(DtypeScalarKind::U8)});
  outer.push_back({"xy", 4, record_xy()});
  outer.push_back({"", 12, Dtype::scalar(DtypeScalarKind::I16)});
  outer.push_back({"", 14, Dtype::scalar(DtypeScalarKind::I16)});
  const std::uint16_t outer_shape[] = {2};
  dtypes.push_back(Dtype::new_struct(outer, outer_shape, 32, Alignment::of(4)));
  std::vector<DtypeField> packed;
  packed.push_back({"a", 0, Dtype::scalar(DtypeScalarKind::U8)});
  // An F64 at offset 1 is possible only in a packed layout, hence the size 9 and the alignment 1.
  packed.push_back({"b", 1, Dtype::scalar(DtypeScalarKind::F64)});
  dtypes.push_back(Dtype::new_struct(packed, {}, 9, Alignment::of(1)));
  for (const auto& d : dtypes) {
    const v1::Dtype message = archive::dtype_to_proto(d);
    const Dtype back =
        archive::dtype_from_proto(v1::decode_dtype(string_bytes(v1::encode(message))));
    EXPECT_EQ(back, d) << d.debug();
    // Checked besides equality, with both aligned and packed structs in the list.
    EXPECT_EQ(back.aligned(), d.aligned()) << d.debug();
  }
}

TEST(ArchiveDtype, EveryRefusal) {
  using E = ErrorKind;
  // The wire numbers of the two kinds, the same 0b and 0a that the exact encodings show.
  const std::int32_t f64 = 11, f32 = 10;
  struct Case {
    v1::Dtype message;
    ErrorKind kind;
    std::string text;
  };
  std::vector<Case> cases;
  // 0 and 3 are not powers of two. 65536 is one, but it no longer fits 16 bits.
  for (std::uint32_t a : {0u, 3u, 65536u}) {
    cases.push_back({scalar_message(f32, 1, 4, a), E::InvalidArchive,
                     fmt::format("invalid dtype alignment: {}", a)});
  }
  cases.push_back({scalar_message(f32, 1, 65536, 4), E::InvalidArchive,
                   "dtype itemsize exceeds maximum supported itemsize: 65536"});
  // Nine dimensions fail the general limit of 8 and have their own error kind. The case with five
  // passes that limit and fails the smaller one of 4 for dtype shapes.
  cases.push_back({scalar_message(f32, 1, 4, 4, std::vector<std::uint32_t>(9, 1)),
                   E::TooManyDimensions, "Too many dimensions: 9 (max=8)"});
  cases.push_back({scalar_message(f32, 1, 4, 4, {65536}), E::InvalidArchive,
                   "dtype shape has too many elements (size overflow)"});
  // Each dimension fits 16 bits, but 256 * 257 = 65792 elements do not.
  cases.push_back({scalar_message(f32, 1, 4, 4, {256, 257}), E::InvalidArchive,
                   "dtype shape has too many elements (size overflow)"});
  v1::Dtype no_kind;
  no_kind.itemsize = 4;
  no_kind.alignment = 4;
  cases.push_back(
      {std::move(no_kind), E::InvalidArchive, "dtype kind is missing (not a scalar or struct)"});
  for (std::int32_t k : {0, 15, -3}) {
    // The kind is checked before the endianness.
    cases.push_back(
        {scalar_message(k, 7, 4, 4), E::InvalidArchive, "unknown dtype scalar kind (unspecified)"});
  }
  cases.push_back(
      {scalar_message(f32, 2, 4, 4), E::InvalidArchive, "big-endian dtypes are not supported"});
  for (std::int32_t e : {0, 7}) {
    cases.push_back({scalar_message(f32, e, 4, 4), E::InvalidArchive,
                     "unknown dtype endianness (not little or big)"});
  }
  cases.push_back({scalar_message(f64, 1, 8, 4), E::InvalidArchive,
                   "dtype alignment 4 does not match expected alignment 8 for scalar kind F64"});
  cases.push_back({scalar_message(f64, 1, 8, 8, {2, 3}), E::InvalidArchive,
                   "dtype itemsize 8 does not match expected itemsize 48 for scalar kind F64 with "
                   "shape size 6"});
  cases.push_back({scalar_message(1, 1, 1, 1, {1, 1, 1, 1, 1}), E::InvalidArchive,
                   "invalid dtype shape: Dtype shape length exceeds the maximum supported dim "
                   "number 4"});
  // The item size 0 agrees with 1 byte times zero elements, so the size check cannot answer first
  // and the zero-element refusal is reached.
  cases.push_back({scalar_message(1, 1, 0, 1, {0}), E::InvalidArchive,
                   "invalid dtype shape: Dtype shape has zero elements"});
  {
    std::vector<v1::DtypeStructField> fields;
    fields.push_back({"x", 0, std::make_unique<v1::Dtype>(scalar_message(1, 1, 1, 1))});
    cases.push_back(
        {struct_message(std::move(fields), 1, 1, {1, 1, 1, 1, 1}), E::InvalidArchive,
         "invalid dtype: Dtype shape length exceeds the maximum supported dim number 4"});
  }
  {
    std::vector<v1::DtypeStructField> fields;
    // The dtype is missing as well, so the expected text fixes the order: the offset is checked
    // first. The next case has a valid offset and gets the missing-dtype message.
    fields.push_back({"x", 65536, nullptr});
    cases.push_back({struct_message(std::move(fields), 4, 4), E::InvalidArchive,
                     "dtype struct field offset exceeds maximum supported offset"});
  }
  {
    std::vector<v1::DtypeStructField> fields;
    fields.push_back({"x", 0, nullptr});
    cases.push_back({struct_message(std::move(fields), 4, 4), E::InvalidArchive,
                     "dtype struct field is missing dtype"});
  }
  {
    // A nested refusal keeps its own kind and text.
    std::vector<v1::DtypeStructField> fields;
    fields.push_back({"x", 0, std::make_unique<v1::Dtype>(scalar_message(f32, 2, 4, 4))});
    cases.push_back({struct_message(std::move(fields), 4, 4), E::InvalidArchive,
                     "big-endian dtypes are not supported"});
  }
  {
    std::vector<v1::DtypeStructField> fields;
    fields.push_back({"x", 0, std::make_unique<v1::Dtype>(scalar_message(f32, 1, 4, 4))});
    // y at 2 overlaps x, which takes bytes 0 to 3. Offset 4 is what both a packed and an aligned
    // layout would need.
    fields.push_back({"y", 2, std::make_unique<v1::Dtype>(scalar_message(f32, 1, 4, 4))});
    cases.push_back({struct_message(std::move(fields), 8, 4), E::InvalidArchive,
                     "invalid dtype: field offsets are not in a valid packed or aligned layout"});
  }
  // No field is at fault here; a size of 1 is not a multiple of the alignment 2.
  cases.push_back({struct_message({}, 1, 2), E::InvalidArchive,
                   "invalid dtype: field offsets are not in a valid packed or aligned layout"});
  for (const auto& c : cases) {
    const auto [kind, text] = from_proto_error(c.message);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(kind, c.kind) << c.text;
  }
}

TEST(ArchiveDtype, AcceptsFieldNamesAsTheyAre) {
  std::vector<v1::DtypeStructField> fields;
  // Two one-byte fields at offsets 0 and 1 share the empty name, so neither an empty nor a
  // repeated name may be refused.
  for (int i = 0; i < 2; ++i)
    fields.push_back({"", static_cast<std::uint32_t>(i),
                      std::make_unique<v1::Dtype>(scalar_message(5, 1, 1, 1))});
  const Dtype d = archive::dtype_from_proto(struct_message(std::move(fields), 2, 1));
  ASSERT_EQ(d.fields().size(), 2u);
  EXPECT_EQ(d.fields()[1].name, "");
}
