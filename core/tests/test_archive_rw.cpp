// Archives end to end: the exact bytes the writer produces, round trips
// through memory, files and maps, streamed against in-memory compaction, every
// refusal of the reader, strict against minimal validation, and damaged
// archives that must fail cleanly.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "archive_fixtures.hpp"
#include "error_fixtures.hpp"
#include "nuv/archive/array.hpp"
#include "nuv/archive/block.hpp"
#include "nuv/archive/dtype.hpp"
#include "nuv/storage/compaction.hpp"
#include "nuv/storage/compressed.hpp"
#include "storage_fixtures.hpp"

using namespace nuv;
using namespace nuv::storage;
using archive::Validation;
using nuv::test::Bytes;
using nuv::test::expect_error;
using nuv::test::hex;
using nuv::test::MemoryStream;

namespace {

ArrayParams with_block(std::span<const std::uint32_t> block) {
  ArrayParams params;
  params.set_block_shape(block);
  return params;
}

// Writes at the stream's current position but returns the stream's whole content, including
// anything that was there before. Callers that append must slice out their own archive.
Bytes write_archive(const ArrayStorageAny& source, ArrayParams params, MemoryStream& stream) {
  ReadContext ctx;
  archive::BufferedSink sink(stream);
  archive::write_to_with(Array(source), sink, std::move(params), ctx);
  return stream.bytes();
}

Bytes write_archive(const ArrayStorageAny& source, ArrayParams params) {
  MemoryStream stream;
  return write_archive(source, std::move(params), stream);
}

// The stream is gone when this returns, so a node read from a stream has to hold its own bytes;
// the tests decode blocks from the result afterwards.
ArrayStorageAny read_bytes(const Bytes& bytes, std::optional<std::uint64_t> len = std::nullopt,
                           Validation validation = Validation::Strict, ArrayParams params = {}) {
  MemoryStream stream(bytes);
  return archive::read_from(stream, len, std::move(params), validation);
}

// Covers opening only, since no block is decoded. If the archive opens, the pair carries the text
// "no error", which matches no expected message, so a refusal that fails to happen shows up in the
// comparison.
std::pair<ErrorKind, std::string> read_error(const Bytes& bytes,
                                             std::optional<std::uint64_t> len = std::nullopt,
                                             Validation validation = Validation::Strict) {
  try {
    read_bytes(bytes, len, validation);
  } catch (const Error& e) {
    return {e.kind(), e.message()};
  }
  return {ErrorKind::Io, "no error"};
}

// Copies the bytes because the descriptor may start at an odd offset such as 45, where reading
// through a u64 pointer would be misaligned. The caller must make sure that 8 bytes follow `at`.
std::uint64_t u64_at(const Bytes& bytes, std::size_t at) {
  std::uint64_t v;
  std::memcpy(&v, bytes.data() + at, 8);
  return v;
}

ArrayStorageAny f32_iota(std::span<const std::uint64_t> shape) {
  return test::plain_from(test::iota_values<float>(shape), shape);
}

// A temporary file removed at the end of the test.
struct TempFile {
  std::string path;
  explicit TempFile(const Bytes& bytes) {
    static int counter = 0;
    path = (std::filesystem::temp_directory_path() /
            ("nuv_archive_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++)))
               .string();
    // The stream is closed when the constructor ends, so the bytes are in the file before a test
    // opens it by path.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  ~TempFile() { std::remove(path.c_str()); }
};

// Cuts the values into pairs, encodes each pair without filters and appends the frames to
// `blocks`. The number of values must be even, because the last subspan takes two items
// unconditionally.
Bytes encoded_u8_blocks(std::initializer_list<std::uint8_t> values, std::vector<Bytes>& blocks) {
  codec::EncoderParams params;
  params.filters = {};
  codec::Encoder encoder(params, Dtype::scalar(DtypeScalarKind::U8));
  std::vector<std::uint8_t> raw(values);
  for (std::size_t i = 0; i < raw.size(); i += 2) {
    Bytes out(codec::Encoder::encode_bound(2));
    const auto n = encoder.encode(std::as_bytes(std::span(raw).subspan(i, 2)), out);
    out.resize(n);
    blocks.push_back(out);
  }
  return {};
}

// The default hand-made archive: u8 [3] in blocks of [2] holding 7, 8, 9.
test::ArchiveParts u8_parts() {
  test::ArchiveParts parts;
  // Shape [3] in blocks of 2 takes two blocks, or 4 items, so a 0 pads the last one. Reading the
  // array back must not return it.
  encoded_u8_blocks({7, 8, 9, 0}, parts.blocks);
  return parts;
}

}  // namespace

TEST(ArchiveWriter, WorkedExampleBytes) {
  // Ten items in blocks of 4 make 3 blocks and 12 padded items, which is the 0c in the table
  // header. A table entry locates two blocks, so there are 2 entries of 24 bytes.
  const std::uint64_t shape[] = {10};
  const std::uint32_t block[] = {4};
  const auto source = f32_iota(shape);
  MemoryStream stream;
  const Bytes bytes = write_archive(source, with_block(block), stream);
  const Bytes head = test::concat(
      {test::string_bytes("nuv1"), hex("06 08 02 10 80 80 0c 06 0a 01 0a 12 01 04"),
       hex("1a 0a 0a 0a 04 08 0a 10 01 20 04 28 04 10 0c 18 04 22 02 0a 00 2a 02 0a 00 3a 00")});
  ASSERT_GE(bytes.size(), 128u);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 45), head);
  // The headers end at byte 45: 4 of magic, 7 of metadata, 7 of array header and 27 of table
  // header. Four u64 follow: table offset 80, table size 48, data offset 128 and data size. They
  // end at 77, and three zero bytes pad to the table's 8-byte boundary.
  EXPECT_EQ(u64_at(bytes, 45), 80u);
  EXPECT_EQ(u64_at(bytes, 53), 48u);
  EXPECT_EQ(u64_at(bytes, 61), 128u);
  EXPECT_EQ(u64_at(bytes, 69), bytes.size() - 128);
  EXPECT_EQ(Bytes(bytes.begin() + 77, bytes.begin() + 80), hex("00 00 00"));
  // The second slot of the second entry is empty; the stream ends at the archive's end.
  EXPECT_EQ(u64_at(bytes, 80 + 24 + 8), 0u);
  EXPECT_EQ(Bytes(bytes.begin() + 80 + 24 + 20, bytes.begin() + 128), hex("00 00 00 00"));
  EXPECT_EQ(stream.position(), bytes.size());
  // write_archive never flushes the sink itself, so this one flush comes from write_to_with, which
  // must leave nothing buffered.
  EXPECT_EQ(stream.flushes, 1);

  // The same blocks and locations as compaction in memory.
  ReadContext ctx;
  ArrayParams params = with_block(block);
  const ArrayStorageAny compact = compact_in_memory(source, params, ctx);
  const BlockTable& table = compact.as_compact()->table();
  EXPECT_EQ(Bytes(bytes.begin() + 128, bytes.end()),
            Bytes(table.data().begin(), table.data().end()));
  // Compared as raw bytes: the table in the archive has the same layout as the entries in memory,
  // so a change to the location struct would change the format.
  const auto locations = std::as_bytes(table.locations());
  EXPECT_EQ(Bytes(bytes.begin() + 80, bytes.begin() + 128),
            Bytes(locations.begin(), locations.end()));

  const auto back = read_bytes(bytes);
  EXPECT_EQ(test::read_all(back, ctx), test::read_all(source, ctx));
  EXPECT_EQ(back.block_shape(), BlockShape(block));
}

TEST(ArchiveWriter, StreamedCompactionEqualsInMemory) {
  // Chunks spanning several blocks put the data out of block order.
  struct Case {
    std::vector<std::uint64_t> shape;
    std::vector<std::uint32_t> block;
  };
  // Between them the shapes give partial edge blocks (5x7 in 2x4), a unit axis, a single scalar
  // block, no blocks at all, and an odd count: 1000 items in blocks of 7 make 143 blocks, leaving
  // the last entry half used.
  const Case cases[] = {{{64, 256}, {2, 4}}, {{5, 7}, {2, 4}}, {{3, 1, 9}, {2, 1, 2}}, {{}, {}},
                        {{0, 5}, {1, 5}},    {{1000}, {7}}};
  for (const auto& c : cases) {
    const auto source = test::plain_from(test::iota_values<std::int32_t>(c.shape), c.shape);
    ReadContext ctx;
    ArrayParams in_memory = with_block(c.block);
    const auto compact = compact_in_memory(source, in_memory, ctx);
    const BlockTable& table = compact.as_compact()->table();
    const Bytes bytes = write_archive(source, with_block(c.block));
    const auto back = read_bytes(bytes);
    const BlockTable& read_table = back.as_compact()->table();
    // Comparing data and locations, and not just decoded values, also catches a writer that emits
    // the same blocks in another order.
    EXPECT_TRUE(std::ranges::equal(read_table.data(), table.data()));
    EXPECT_TRUE(std::ranges::equal(std::as_bytes(read_table.locations()),
                                   std::as_bytes(table.locations())));
    EXPECT_EQ(read_table.nblocks(), table.nblocks());
    EXPECT_EQ(test::read_all(back, ctx), test::read_all(source, ctx));
    EXPECT_EQ(back.dim(), source.dim());
  }
}

TEST(ArchiveWriter, ZeroExtentAndZeroDimensional) {
  const std::uint64_t empty_shape[] = {0, 5};
  // An axis of extent 0 takes a block extent of 1. The reader refuses a larger one, as the [2, 5]
  // against [0, 5] case below shows.
  const std::uint32_t empty_block[] = {1, 5};
  const Bytes empty = write_archive(f32_iota(empty_shape), with_block(empty_block));
  // The headers are encoded here separately to learn their length, because the descriptor's
  // position follows from it. nitems stays at its default, since no item exists, while block_size
  // is still 1 * 5 = 5.
  std::string headers;
  v1::encode_length_delimited(v1::ArrayHeader{{0, 5}, {1, 5}}, headers);
  v1::BlockTableHeader table;
  table.dtype = archive::dtype_to_proto(Dtype::scalar(DtypeScalarKind::F32));
  table.block_size = 5;
  table.codec = v1::Codec{true};
  table.filters = {{v1::Filter::Kind::ByteShuffle}};
  table.continuous_v1 = true;
  v1::encode_length_delimited(table, headers);
  // No table and no data: the archive ends after the padding, and the
  // descriptor reads (p, 0, p, 0).
  const std::size_t d = 4 + 7 + headers.size();
  // The descriptor takes 32 bytes from d, and adding 7 before dividing rounds its end up to the
  // next multiple of 8. An end of 77 would give 80, and an end of 80 would stay 80.
  const std::uint64_t p = (d + 32 + 7) / 8 * 8;
  ASSERT_EQ(empty.size(), p);
  EXPECT_EQ(u64_at(empty, d), p);
  EXPECT_EQ(u64_at(empty, d + 8), 0u);
  EXPECT_EQ(u64_at(empty, d + 16), p);
  EXPECT_EQ(u64_at(empty, d + 24), 0u);
  ReadContext ctx;
  EXPECT_EQ(read_bytes(empty).dim(), DimDyn(empty_shape));

  const auto scalar = test::plain_from(std::vector<double>{2.5}, {});
  const Bytes zero_dim = write_archive(scalar, {});
  // Byte 11 follows the magic and the metadata and is the length prefix of the array header. With
  // no dimensions both lists are empty, so the message has length 0.
  EXPECT_EQ(Bytes(zero_dim.begin() + 11, zero_dim.begin() + 12), hex("00"));
  const auto back = read_bytes(zero_dim);
  EXPECT_EQ(back.ndim(), 0u);
  // A zero-dimensional array still has one item and so one block. Its entry has an unused second
  // slot, whose length must be 0.
  EXPECT_EQ(back.as_compact()->table().locations().size(), 1u);
  EXPECT_EQ(back.as_compact()->table().locations()[0].length[1], 0u);
  EXPECT_EQ(test::read_all(back, ctx), test::read_all(scalar, ctx));
}

TEST(ArchiveWriter, AppendedArchivesCountFromTheirOwnStart) {
  const std::uint64_t shape[] = {9, 7};
  const std::uint32_t block[] = {4, 4};
  const auto first = f32_iota(shape);
  const auto second = test::plain_from(test::iota_values<std::uint16_t>(shape), shape);
  // Thirteen bytes of other content put the archive at an odd start, so offsets relative to the
  // archive and absolute alignment cannot be confused.
  MemoryStream stream(Bytes(13, std::byte{0x55}));
  stream.seek(13, archive::Whence::Start);
  write_archive(first, with_block(block), stream);
  const std::size_t first_end = stream.position();
  // Starts where the first archive stopped, with nothing in between, so the second one has to
  // align to whatever position it finds.
  write_archive(second, ArrayParams{}, stream);
  const Bytes all = stream.bytes();
  // The table of the first lies at an absolute multiple of 8 although its
  // relative offset is not one.
  const Bytes first_bytes(all.begin() + 13, all.begin() + first_end);
  // The descriptor starts 47 bytes into the archive and ends at 79, which is 92 in the stream. The
  // next multiple of 8 is 96, or 83 relative to the archive, so the stored offset is not a
  // multiple of 8.
  const std::uint64_t locations_offset = u64_at(first_bytes, 4 + 7 + 9 + 27);
  EXPECT_EQ((13 + locations_offset) % 8, 0u);
  EXPECT_NE(locations_offset % 8, 0u);

  ReadContext ctx;
  MemoryStream reader(all);
  reader.seek(13, archive::Whence::Start);
  // No length: the bytes after the first archive are never needed.
  EXPECT_EQ(test::read_all(archive::read_from(reader, std::nullopt, {}, Validation::Strict), ctx),
            test::read_all(first, ctx));
  TempFile file(all);
  for (bool mapped : {false, true}) {
    // Both functions share a signature, so one pointer can select between them. A function pointer
    // carries no default arguments, which is why the final nullopt is spelled out in these calls.
    auto read = mapped ? archive::read_from_file_mmap : archive::read_from_file_section;
    const auto a = read(file.path, 13, first_end - 13, {}, Validation::Strict, std::nullopt);
    const auto b =
        read(file.path, first_end, all.size() - first_end, {}, Validation::Minimal, std::nullopt);
    EXPECT_EQ(test::read_all(a, ctx), test::read_all(first, ctx));
    EXPECT_EQ(test::read_all(b, ctx), test::read_all(second, ctx));
    // The node type tells the two apart: a mapped read yields CompactMmap, a section read yields
    // Compact. Equal values alone would not show whether the map was used.
    EXPECT_EQ(dynamic_cast<const CompactMmap*>(a.node().get()) != nullptr, mapped);
    EXPECT_EQ(dynamic_cast<const Compact*>(b.node().get()) != nullptr, !mapped);
  }
}

TEST(ArchiveWriter, BlocksPushedOutOfOrderAreLocatedByNumber) {
  MemoryStream stream;
  archive::BufferedSink sink(stream);
  archive::ArchiveWriter writer(sink, v1::ArchiveType::ArrayV1);
  writer.write_message(v1::ArrayHeader{{6}, {2}});
  std::vector<Bytes> blocks;
  encoded_u8_blocks({1, 2, 3, 4, 5, 6}, blocks);
  // Three blocks of two items match the array header written just before, [6] in blocks of [2].
  // The reader compares the two headers, so they must agree.
  archive::BlockArchiveWriter table(writer, 3, 2, Dtype::scalar(DtypeScalarKind::U8), {});
  for (int i : {2, 0, 1})
    table.write_block(static_cast<std::uint64_t>(i), blocks[static_cast<std::size_t>(i)]);
  // finalize runs on an rvalue, so the table writer is used up here. The test drives the sink
  // directly and has to flush it before looking at the stream.
  std::move(table).finalize();
  sink.flush();
  ReadContext ctx;
  const auto back = read_bytes(stream.bytes());
  EXPECT_EQ(test::read_all(back, ctx), hex("01 02 03 04 05 06"));
  // Block i is in entry i / 2, slot i % 2. Block 2 is therefore entry 1, slot 0, at offset 0, and
  // block 0 follows it at the length of block 2's frame.
  const auto& locations = back.as_compact()->table().locations();
  EXPECT_EQ(locations[1].offset[0], 0u);  // block 2 was written first
  EXPECT_EQ(locations[0].offset[0], blocks[2].size());
}

TEST(ArchiveWriter, FailuresAreIoErrorsAndLeaveTheDescriptorZero) {
  const std::uint64_t shape[] = {300, 300};
  const std::uint32_t block[] = {16, 16};
  const auto source = test::plain_from(test::iota_values<double>(shape), shape);
  {
    MemoryStream stream;
    // The seek failure must come up before any byte reaches the stream, so a target that cannot
    // seek is left untouched.
    stream.fail_seeks = true;
    expect_error([&] { write_archive(source, with_block(block), stream); }, ErrorKind::Io,
                 "IO error: seek failed on purpose");
    EXPECT_TRUE(stream.bytes().empty());
  }
  {
    MemoryStream stream;
    // Lets the writer get some way into the data before failing, so the headers and the space
    // reserved for the descriptor are already in the stream.
    stream.fail_writes_after = 3;
    try {
      write_archive(source, with_block(block), stream);
      FAIL() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "IO error: write failed on purpose");
    }
    const Bytes& bytes = stream.bytes();
    // The same source and parameters must give the same bytes every time; otherwise the first
    // difference would not mark the descriptor.
    const Bytes whole = write_archive(source, with_block(block));
    // The first difference is where the descriptor was filled in at the end.
    std::size_t at = 0;
    while (at < bytes.size() && bytes[at] == whole[at])
      ++at;
    ASSERT_LT(at + 32, bytes.size());
    // The reserved 32 bytes are still zero because the descriptor is filled in last. That is what
    // keeps a half-written archive from opening, as the next check confirms.
    EXPECT_EQ(Bytes(bytes.begin() + at, bytes.begin() + at + 32), Bytes(32));
    EXPECT_THROW(read_bytes(bytes), Error);
  }
}

// ---- reader refusals

TEST(ArchiveReader, RefusalsInOrder) {
  using E = ErrorKind;
  // Calling this gives fresh valid parts, and each group below takes its own copy. Within a group
  // a changed field stays changed, so a case must restore or overwrite what the previous one
  // broke.
  auto parts = u8_parts;
  struct Case {
    const char* what;
    Bytes bytes;
    std::optional<std::uint64_t> len;
    ErrorKind kind;
    std::string text;
  };
  std::vector<Case> cases;
  auto add = [&](const char* what, test::ArchiveParts p, ErrorKind kind, std::string text,
                 bool bounded = false) {
    // `p` is a copy, so the caller can go on editing its parts. The length is taken before the
    // bytes are moved into the case. `bounded` hands that length to the reader, for errors that
    // show only when the archive's end is known.
    Bytes bytes = p.build();
    const std::optional<std::uint64_t> len =
        bounded ? std::optional<std::uint64_t>(bytes.size()) : std::nullopt;
    cases.push_back({what, std::move(bytes), len, kind, std::move(text)});
  };
  // These cases are raw bytes and not built parts, because each one stops or goes wrong before the
  // headers are complete.
  cases.push_back({"short len", test::string_bytes("nuv1xxxx"), 3, E::InvalidArchive,
                   "nuv file too short: length=3"});
  cases.push_back({"short source", test::string_bytes("nuv"), std::nullopt, E::Io,
                   "IO error: failed to fill whole buffer"});
  cases.push_back({"magic", test::string_bytes("abcd"), std::nullopt, E::InvalidArchive,
                   "invalid nuv file: invalid header magic [97, 98, 99, 100]"});
  cases.push_back({"after magic", test::string_bytes("nuv1"), std::nullopt, E::Io,
                   "IO error: unexpected end of file while reading message"});
  // 80 has the continuation bit set, so the prefix asks for another byte. Ending inside a prefix
  // gives a different message from ending before one.
  cases.push_back({"in prefix", test::concat({test::string_bytes("nuv1"), hex("80")}), std::nullopt,
                   E::Io, "IO error: unexpected end of file"});
  // The bytes 06 08 are there, but a length of 4 ends the archive after the magic, so the reader
  // must stop as if the source had ended.
  cases.push_back({"len ends prefix", test::concat({test::string_bytes("nuv1"), hex("06 08")}), 4,
                   E::Io, "IO error: unexpected end of file while reading message"});
  // Ten bytes with the continuation bit set are followed by an eleventh, while a 64-bit varint
  // takes at most ten.
  cases.push_back(
      {"long prefix",
       test::concat({test::string_bytes("nuv1"), hex("ff ff ff ff ff ff ff ff ff ff 7f")}),
       std::nullopt, E::Io, "IO error: failed to fill whole buffer"});
  {
    auto p = parts();
    p.meta = hex("08 01");
    add("type 1", p, E::InvalidArchive,
        "unexpected nuv file type: expected ArrayV1, actual Ok(BlockTable)");
    p.meta = hex("08 09");
    add("type 9", p, E::InvalidArchive,
        "unexpected nuv file type: expected ArrayV1, actual Err(UnknownEnumValue(9))");
    // The field's tag without its value: the message is cut inside a field, so decoding fails
    // before any type can be compared.
    p.meta = hex("08");
    add("meta decode", p, E::Io,
        "IO error: failed to decode Protobuf message: FileMetadata.archive_type: invalid varint");
  }
  {
    auto p = parts();
    p.array_header = hex("0a 09 01 01 01 01 01 01 01 01 01 12 09 01 01 01 01 01 01 01 01 01");
    add("ndim", p, E::TooManyDimensions, "Too many dimensions: 9 (max=8)");
    p.array_header = hex("0a 02 03 03 12 01 02");
    add("block ndim", p, E::InvalidArchive, "array block_shape has different ndim 1 than shape 2");
    p.array_header = hex("0a 02 00 05 12 02 02 05");
    add("block > extent", p, E::InvalidArchive,
        "invalid block shape [2, 5] for array shape [0, 5]");
    p.array_header = hex("0a 01 03 12 01 00");
    add("block 0", p, E::InvalidArchive, "invalid block shape [0] for array shape [3]");
    // Never narrowed to the low 32 bits (2^32 + 2 would read as 2).
    p.array_header = hex("0a 01 03 12 05 82 80 80 80 10");
    // 82 80 80 80 10 decodes to 2 + 16 * 2^28 = 2^32 + 2.
    add("block 2^32 + 2", p, E::InvalidArchive,
        "array block_shape[0] = 4294967298 does not fit 32 bits");
    p.array_header = hex("0a 02 03 03 12 06 02 80 80 80 80 10");
    add("block 2^32", p, E::InvalidArchive,
        "array block_shape[1] = 4294967296 does not fit 32 bits");
    // The shape is 2^63 - 1 by 3. Each extent fits 64 bits but the product does not, so the
    // multiplication itself has to be checked.
    p.array_header = hex("0a 0a ff ff ff ff ff ff ff ff 7f 03 12 02 01 01");
    add("padded", p, E::InvalidArchive,
        "array shape [9223372036854775807, 3] with block shape [1, 1] has too many items");
    // The extent is 2^64 - 1. Rounding it up to whole blocks of 2 gives 2^64, which no longer
    // fits, so the rounding needs its own overflow check.
    p.array_header = hex("0a 0a ff ff ff ff ff ff ff ff ff 01 12 01 02");
    add("rounding", p, E::InvalidArchive,
        "array shape [18446744073709551615] with block shape [2] has too many items");
    // 65536 * 65537 = 4295032832 is just above 2^32, although each extent fits 32 bits on its own.
    p.array_header = hex("0a 06 80 80 04 81 80 04 12 06 80 80 04 81 80 04");
    add("block items", p, E::InvalidArchive,
        "block shape [65536, 65537] has too many items for a block");
  }
  {
    auto p = parts();
    // Each table header here alters one thing in the valid one. This case has no codec field at
    // all; the next has the field with an empty message, which must be refused in the same way.
    p.table_header = hex("0a 0a 0a 04 08 05 10 01 20 01 28 01 10 04 18 02 3a 00");
    add("codec", p, E::InvalidArchive, "unknown or missing codec in header");
    p.table_header = hex("0a 0a 0a 04 08 05 10 01 20 01 28 01 10 04 18 02 22 00 3a 00");
    add("codec member", p, E::InvalidArchive, "unknown or missing codec in header");
    p.table_header = hex("0a 0a 0a 04 08 05 10 01 20 01 28 01 10 04 18 02 22 02 0a 00 2a 00 3a 00");
    add("filter", p, E::InvalidArchive, "unknown filter in header");
    p.table_header = hex("0a 0a 0a 04 08 05 10 01 20 01 28 01 10 04 18 02 22 02 0a 00");
    add("body", p, E::InvalidArchive, "missing or unknown body description in header");
    p.table_header = hex("10 04 18 02 22 02 0a 00 3a 00");
    add("dtype", p, E::InvalidArchive, "missing dtype in header");
    // The dtype's second field is 2 here and 1 in the valid header. The dtype decodes, and its own
    // refusal has to reach the caller with its text unchanged.
    p.table_header = hex("0a 0a 0a 04 08 05 10 02 20 01 28 01 10 04 18 02 22 02 0a 00 3a 00");
    add("dtype refusal", p, E::InvalidArchive, "big-endian dtypes are not supported");
    p.table_header = hex(
        "0a 0a 0a 04 08 05 10 01 20 01 28 01 10 04 18 02 22 02 0a 00 2a 02 0a 00 2a 02 0a 00 2a 02 "
        "0a 00 2a 02 0a 00 2a 02 12 00 3a 00");
    add("filters", p, E::InvalidArchive, "too many filters in header");
    // The block_size field is left out, and an absent number reads as 0. It must be refused before
    // anything is divided by it.
    p.table_header = hex("0a 0a 0a 04 08 05 10 01 20 01 28 01 10 04 22 02 0a 00 3a 00");
    add("block_size 0", p, E::InvalidArchive, "block_size must be > 0");
    // 2^32 + 2 items per block, which the low 32 bits would read as 2.
    p.table_header =
        hex("0a 0a 0a 04 08 05 10 01 20 01 28 01 10 04 18 82 80 80 80 10 22 02 0a 00 3a 00");
    add("block_size 2^32 + 2", p, E::InvalidArchive, "block_size 4294967298 does not fit 32 bits");
    p.table_header = hex("0a 0a 0a 04 08 05 10 01 20 01 28 01 10 05 18 02 22 02 0a 00 3a 00");
    add("nitems", p, E::InvalidArchive, "nitems 5 is not a multiple of block_size 2");
    // 6 items in blocks of 2 are 3 blocks, which need 2 entries, but the parts still carry the
    // single entry for two blocks.
    p.table_header = hex("0a 0a 0a 04 08 05 10 01 20 01 28 01 10 06 18 02 22 02 0a 00 3a 00");
    add("entries", p, E::InvalidArchive,
        "block locations length 1 does not match expected 2 for 3 blocks");
    // Two blocks of one item still fit the single entry, so the table is consistent by itself and
    // only the comparison with the array's block shape [2] can refuse it.
    p.table_header = hex("0a 0a 0a 04 08 05 10 01 20 01 28 01 10 02 18 01 22 02 0a 00 3a 00");
    add("array block size", p, E::InvalidArchive,
        "array blocks have block size 1 that does not match expected 2 from block shape [2]");
    p.table_header = hex("0a 0a 0a 04 08 05 10 01 20 01 28 01 10 02 18 02 22 02 0a 00 3a 00");
    // Drops the second block to match nitems 2, so that the table checks pass and the padded shape
    // decides: [3] in blocks of 2 is 4 items.
    p.blocks.resize(1);
    add("array nitems", p, E::InvalidArchive,
        "array blocks nitems 2 does not match shape product 4");
  }
  {
    auto p = parts();
    const Bytes good = p.build();
    // The descriptor follows 4 + 7 + 7 + 23 = 41 bytes of magic and headers, and its first u64 is
    // the table's offset. The cases below keep that offset and spoil other values.
    const std::uint64_t locations_offset = u64_at(good, 4 + 7 + 7 + 23);
    // Five bytes starting 4 before the end reach one byte too far. Without a length the reader
    // could not tell, so the case is bounded.
    p.descriptor = archive::SectionDescriptor{locations_offset, 24, good.size() - 4, 5};
    add("data bounds", p, E::InvalidArchive, "section is out of archive bounds", true);
    // The section is empty and no length is given, yet an offset of 2^63 is refused by itself.
    p.descriptor = archive::SectionDescriptor{locations_offset, 24, std::uint64_t{1} << 63, 0};
    add("data offset 2^63", p, E::InvalidArchive, "section is out of archive bounds");
    // 8 + (2^64 - 1) wraps around to 7, so a plain comparison of the section's end would let it
    // through.
    p.descriptor = archive::SectionDescriptor{locations_offset, 24, 8, UINT64_MAX};
    add("data overflow", p, E::InvalidArchive, "section is out of archive bounds");
    p.descriptor = archive::SectionDescriptor{good.size(), 24, locations_offset + 24, 4};
    add("locations bounds", p, E::InvalidArchive, "section is out of archive bounds", true);
    p.descriptor = archive::SectionDescriptor{locations_offset, 23, locations_offset + 24, 4};
    add("locations size", p, E::InvalidArchive, "section size is not a multiple of item size");
    Bytes cut = good;
    // Leaves 20 of the descriptor's 32 bytes, so the end of the source falls inside it.
    cut.resize(4 + 7 + 7 + 23 + 20);
    cases.push_back(
        {"descriptor", cut, std::nullopt, E::Io, "IO error: failed to fill whole buffer"});
  }
  // None of these is a location check, so minimal validation refuses them too.
  for (const auto& c : cases) {
    for (Validation v : {Validation::Strict, Validation::Minimal}) {
      const auto [kind, text] = read_error(c.bytes, c.len, v);
      EXPECT_EQ(text, c.text) << c.what;
      EXPECT_EQ(kind, c.kind) << c.what;
    }
  }
  // The default parts themselves are valid.
  ReadContext ctx;
  EXPECT_EQ(test::read_all(read_bytes(parts().build()), ctx), hex("07 08 09"));
}

TEST(ArchiveReader, TooShortLengthReadsNothing) {
  // Three bytes cannot hold the magic, so the length alone decides. The read counter shows that
  // the source is not touched before the refusal.
  MemoryStream stream(test::string_bytes("nuv1"));
  EXPECT_THROW(archive::read_from(stream, 3, {}, Validation::Strict), Error);
  EXPECT_EQ(stream.reads, 0);
}

TEST(ArchiveReader, StrictChecksEveryLocationMinimalLeavesItToTheRead) {
  ReadContext ctx;
  auto parts = u8_parts();
  const std::uint64_t data_len = parts.blocks[0].size() + parts.blocks[1].size();
  // An (offset, len) pair ending exactly at the data's end is fine.
  parts.locations = {{{0, data_len}, {static_cast<std::uint32_t>(parts.blocks[0].size()), 0}}};
  // The data is given as one joined section and the block list is cleared, so the parts carry the
  // hand-written locations and not ones derived from the blocks.
  parts.data = test::concat({parts.blocks[0], parts.blocks[1]});
  parts.blocks.clear();
  EXPECT_NO_THROW(read_bytes(parts.build()));
  // An empty pair at the end of the data was valid; one byte more runs past it. This is the
  // smallest step out of bounds.
  parts.locations[0].length[1] = 1;
  const std::string invalid = "invalid block location: an (offset, len) pair is out of bounds";
  EXPECT_EQ(read_error(parts.build()).second, invalid);
  // Minimal validation opens the archive. Items 0 and 1 come from block 0 and read normally; item
  // 2 needs block 1, and only then does the same message appear that strict validation gives on
  // opening.
  const auto node = read_bytes(parts.build(), std::nullopt, Validation::Minimal);
  const IndexRange first[] = {{0, 2}};
  EXPECT_EQ(test::read_region(node, first, ctx), hex("07 08"));
  const IndexRange second[] = {{2, 3}};
  expect_error([&] { test::read_region(node, second, ctx); }, ErrorKind::InvalidArchive, invalid);
  // The unused slot of an odd table is not looked at.
  auto odd = u8_parts();
  // Shape [2] in blocks of [2] is a single block, so the entry's second slot belongs to no block.
  // It holds offset and length 999, far outside the data, and strict validation must still accept
  // the archive.
  odd.array_header = hex("0a 01 02 12 01 02");
  odd.table_header = hex("0a 0a 0a 04 08 05 10 01 20 01 28 01 10 02 18 02 22 02 0a 00 3a 00");
  odd.blocks.resize(1);
  odd.locations = {{{0, 999}, {static_cast<std::uint32_t>(odd.blocks[0].size()), 999}}};
  odd.data = odd.blocks[0];
  odd.blocks.clear();
  EXPECT_EQ(test::read_all(read_bytes(odd.build()), ctx), hex("07 08"));
}

// A block that fails when it is decoded keeps its message and kind; read with
// a name, it is noted with the archive, its index and its byte offset.
TEST(ArchiveReader, NamedArchivesNoteTheBlockThatFailsToDecode) {
  ReadContext ctx;
  auto parts = u8_parts();
  const auto first_len = static_cast<std::uint32_t>(parts.blocks[0].size());
  // Block 1 starts in the right place, but its length of 99 runs past the data, so block 0 stays
  // readable and the failing index is known to be 1.
  parts.locations = {{{0, first_len}, {first_len, 99}}};
  parts.data = test::concat({parts.blocks[0], parts.blocks[1]});
  parts.blocks.clear();
  const Bytes bytes = parts.build();
  const IndexRange second[] = {{2, 3}};
  const auto notes_of = [&](std::optional<ArchiveName> name) {
    MemoryStream stream(bytes);
    // Minimal validation is needed here: strict would refuse the location on opening, before any
    // block is decoded and a note can be added.
    const auto node = archive::read_from(stream, std::nullopt, {}, Validation::Minimal, name);
    try {
      test::read_region(node, second, ctx);
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "invalid block location: an (offset, len) pair is out of bounds");
      EXPECT_EQ(e.kind(), ErrorKind::InvalidArchive);
      return e.notes();
    }
    ADD_FAILURE() << "no error";
    return std::vector<std::string>{};
  };
  EXPECT_TRUE(notes_of(std::nullopt).empty());
  const auto noted = notes_of(ArchiveName{"the archive file 'a.nuv'", 1000, false});
  ASSERT_EQ(noted.size(), 1u);
  // The data section starts 8-aligned after the table; block 1 lies first_len into it.
  const std::string prefix = "while decoding block 1 of the archive file 'a.nuv' at byte offset ";
  ASSERT_EQ(noted[0].substr(0, prefix.size()), prefix);
  const std::uint64_t at = std::stoull(noted[0].substr(prefix.size()));
  // The data section comes last, so archive size minus data size is where it starts. Adding
  // first_len gives block 1's place in the archive, and the 1000 in the name shifts it to the
  // archive's position in the file.
  EXPECT_EQ(at, 1000 + bytes.size() - parts.data.size() + first_len);
  // With a base of 0 the offset is smaller by exactly 1000, and the final flag adds the words
  // saying that it counts from the archive's start.
  EXPECT_EQ(notes_of(ArchiveName{"an archive from <s>", 0, true})[0],
            fmt::format("while decoding block 1 of an archive from <s> at byte offset {} (from "
                        "where it started)",
                        at - 1000));
}

TEST(ArchiveReader, ParamsKeepTheFilesBlocks) {
  const std::uint64_t shape[] = {40, 30};
  const std::uint32_t block[] = {8, 16};
  const Bytes bytes = write_archive(f32_iota(shape), with_block(block));
  ArrayParams params;
  const std::uint32_t other[] = {4, 4};
  // The stored blocks are already laid out as [8, 16], so the [4, 4] asked for here cannot apply.
  // read_size only steers reading and is taken from the caller.
  params.set_block_shape(other);
  params.read_size = 4096;
  const auto node = read_bytes(bytes, std::nullopt, Validation::Strict, params);
  EXPECT_EQ(node.block_shape(), BlockShape(block));
  EXPECT_EQ(node.codec_spec().read_size, 4096u);
  const BlockShapeTag any[] = {BlockShapeTag::Any, BlockShapeTag::MultipleOf};
  // The tag is stored in the spec next to the file's block shape; it does not replace that shape.
  params.set_block_shape_tag(any);
  const auto tagged = read_bytes(bytes, std::nullopt, Validation::Strict, params);
  EXPECT_EQ(tagged.block_shape(), BlockShape(block));
  EXPECT_EQ(tagged.spec().block_shape_tag(), BlockShapeTags(any));
}

TEST(ArchiveReader, ReencodingKeepsTheFilesFiltersAtTheDefaultLevel) {
  const std::uint64_t shape[] = {23, 19};
  const std::uint32_t block[] = {7, 5};
  using codec::Filter;
  const codec::FilterList cases[] = {
      {Filter::BitShuffle}, {Filter::BitShuffle, Filter::ByteShuffle}, {}, {Filter::ByteShuffle}};
  for (const codec::FilterList& filters : cases) {
    ArrayParams written = with_block(block);
    // Written at level 9 on purpose. The level is not recovered on reading, so the expected codec
    // below has the file's filters and the default level.
    written.set_filters(filters).set_level(9);
    const Bytes bytes = write_archive(f32_iota(shape), written);
    const auto node = read_bytes(bytes);
    codec::EncoderParams expected;
    expected.filters = filters;
    EXPECT_EQ(node.spec().codec(), expected);
    // Unset params take the file's blocks and filters and the default level:
    // the bytes of encoding the values so.
    ArrayParams level3 = with_block(block);
    level3.set_filters(filters);
    // The left side encodes from the archive with empty params, the right side from the plain
    // values with the file's settings spelled out. Equal bytes show that blocks, filters and level
    // were all resolved alike.
    EXPECT_EQ(write_archive(node, {}), write_archive(f32_iota(shape), level3));
    // A codec the caller gives on reading wins, as it does when compacting.
    ArrayParams chosen;
    // Setting just the level creates a whole codec in the params, and that codec replaces the
    // file's. The same value is expected for all four filter lists, so the file's filters are not
    // merged in.
    chosen.set_level(1);
    EXPECT_EQ(read_bytes(bytes, std::nullopt, Validation::Strict, chosen).spec().codec(),
              *chosen.codec);
  }
}

TEST(ArchiveReader, MappedAndOwnedGiveEqualDataAndTheMapOutlivesTheFile) {
  const std::uint64_t shape[] = {33, 17, 5};
  const auto source = test::plain_from(test::iota_values<std::int64_t>(shape), shape);
  const Bytes bytes = write_archive(source, {});
  ReadContext ctx;
  // The lambda bounds the life of the temporary file: it is deleted on return while the map goes
  // on. POSIX keeps a removed file's pages until the last mapping of it is gone.
  ArrayStorageAny mapped = [&] {
    TempFile file(bytes);
    const auto owned =
        archive::read_from_file_section(file.path, 0, bytes.size(), {}, Validation::Strict);
    auto m = archive::read_from_file_mmap(file.path, 0, bytes.size(), {}, Validation::Strict);
    EXPECT_EQ(test::read_all(owned, ctx), test::read_all(m, ctx));
    return m;
  }();
  // The file is gone; the map keeps its bytes.
  EXPECT_EQ(test::read_all(mapped, ctx), test::read_all(source, ctx));
}

TEST(ArchiveReader, MappedTablesMustBeAlignedAndInsideTheFile) {
  const std::uint64_t shape[] = {20};
  const Bytes bytes = write_archive(f32_iota(shape), {});
  // The archive was written at position 0, so its offsets are aligned for that start. Placed 3
  // bytes later, its sections are misaligned in the file. A section read copies them into its own
  // memory and works; a map points straight at them and must refuse.
  TempFile shifted(test::concat({Bytes(3, std::byte{0}), bytes}));
  ReadContext ctx;
  EXPECT_EQ(test::read_all(archive::read_from_file_section(shifted.path, 3, bytes.size(), {},
                                                           Validation::Strict),
                           ctx),
            test::read_all(f32_iota(shape), ctx));
  try {
    archive::read_from_file_mmap(shifted.path, 3, bytes.size(), {}, Validation::Strict);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "data section offset is not properly aligned");
  }
  // A length past the end of the file: the sections are checked against the file too.
  TempFile cut(Bytes(bytes.begin(), bytes.end() - 1));
  try {
    // The length claims 100 bytes more than the whole archive while the file is one byte shorter,
    // so a check against the given length alone would pass and the map would be read past the end
    // of the file.
    archive::read_from_file_mmap(cut.path, 0, bytes.size() + 100, {}, Validation::Strict);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "section is out of archive bounds");
  }
  try {
    archive::read_from_file_section("/nonexistent/nuv/archive", 0, 10, {}, Validation::Strict);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Io);
    // rfind with position 0 can match only at the start, which makes it a prefix test; the rest of
    // the message is left open.
    EXPECT_EQ(e.message().rfind("IO error: No such file or directory", 0), 0u) << e.message();
  }
}

TEST(ArchiveReader, DamagedArchivesFailCleanly) {
  const std::uint64_t shape[] = {7, 9};
  const std::uint32_t block[] = {2, 4};
  ArrayParams params = with_block(block);
  params.set_filters(std::array{codec::Filter::BitShuffle, codec::Filter::ByteShuffle});
  const Bytes bytes = write_archive(f32_iota(shape), params);
  ReadContext ctx;
  // Both outcomes are accepted, a readable array or an Error. What fails the test is another
  // exception type, a crash or a sanitizer report, so the lambda catches only Error.
  auto attempt = [&](const Bytes& damaged, std::optional<std::uint64_t> len, Validation v) {
    try {
      const auto node = read_bytes(damaged, len, v);
      test::read_all(node, ctx);
    } catch (const Error&) {
    }
  };
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    const Bytes cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    // Each proper prefix must fail to open, since the data section ends exactly at the archive's
    // end. The next line keeps the full bytes and shortens only the length, where no more than a
    // controlled failure is required.
    EXPECT_THROW(read_bytes(cut), Error) << n;
    attempt(bytes, n, Validation::Minimal);
  }
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    // The three masks flip the lowest bit, the top bit, which is a varint's continuation bit, and
    // the whole byte. Small changes to a value, shifted message boundaries and large changes are
    // all reached.
    for (std::uint8_t flip : {0x01, 0x80, 0xff}) {
      Bytes damaged = bytes;
      damaged[at] ^= static_cast<std::byte>(flip);
      attempt(damaged, std::nullopt, Validation::Strict);
      attempt(damaged, std::nullopt, Validation::Minimal);
    }
  }
  // Mapped: the sections are views into the file, checked against its size.
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    Bytes damaged = bytes;
    damaged[at] ^= std::byte{0xff};
    TempFile file(damaged);
    // The second length is the largest possible, so adding an offset to it would overflow; the
    // bounds then have to come from the file's real size.
    for (std::uint64_t len : {std::uint64_t{bytes.size()}, std::uint64_t{UINT64_MAX}}) {
      try {
        const auto node = archive::read_from_file_mmap(file.path, 0, len, {}, Validation::Minimal);
        test::read_all(node, ctx);
      } catch (const Error&) {
      }
    }
  }
}

TEST(ArchiveReader, SourceFailuresPassThroughAsIoErrors) {
  const std::uint64_t shape[] = {4000};
  // Larger than the read buffer, so reaching the sections seeks the source.
  std::vector<std::uint64_t> values(shape[0]);
  // A xorshift generator gives values that hardly compress, so 32000 raw bytes stay large in the
  // archive. The state must start non-zero, because zero would only produce zeros.
  std::uint64_t state = 1;
  for (auto& v : values) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    v = state;
  }
  const Bytes bytes = write_archive(test::plain_from(values, shape), {});
  // Guards the premise of the test: with a smaller archive the buffer could already hold the
  // sections, and the seek failure would never be triggered.
  ASSERT_GT(bytes.size(), 2 * archive::kStreamBufferSize);
  for (bool fail_reads : {true, false}) {
    MemoryStream stream(bytes);
    // One fault is active per round, so the expected text shows which operation failed and that
    // its message arrived unchanged.
    stream.fail_reads = fail_reads;
    stream.fail_seeks = !fail_reads;
    expect_error(
        [&] { archive::read_from(stream, std::nullopt, {}, Validation::Strict); }, ErrorKind::Io,
        fail_reads ? "IO error: read failed on purpose" : "IO error: seek failed on purpose");
  }
}
