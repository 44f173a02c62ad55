// The archive writer against the reader's limits, and what a hostile or
// failed archive may not do: take a buffer for a size its frame does not
// back, or survive a failed write by path.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "archive_fixtures.hpp"
#include "error_fixtures.hpp"
#include "nuv/archive/array.hpp"
#include "nuv/archive/dtype.hpp"
#include "nuv/archive/file_target.hpp"
#include "nuv/storage/compressed.hpp"
#include "storage_fixtures.hpp"

using namespace nuv;
using namespace nuv::storage;
using nuv::test::Bytes;
using nuv::test::expect_error;
using nuv::test::hex;
using nuv::test::MemoryStream;

namespace {

// `levels` structs, each with one field holding the next, around a float32.
Dtype nested(unsigned levels) {
  // Wraps a 4-byte float at offset 0 on each round and reuses the previous itemsize and alignment,
  // so the dtype stays 4 bytes wide at any depth and only the nesting grows. nested(0) is the bare
  // scalar.
  Dtype dtype = Dtype::scalar(DtypeScalarKind::F32);
  for (unsigned i = 0; i < levels; ++i) {
    std::vector<DtypeField> fields{{"f", 0, dtype}};
    const auto itemsize = dtype.itemsize();
    const auto alignment = Alignment::of(dtype.alignment());
    dtype = Dtype::new_struct(std::move(fields), {}, itemsize, alignment);
  }
  return dtype;
}

// The block-table header a writer would make for `dtype`, through the decoder.
std::string header_decode_error(const Dtype& dtype) {
  // The header is encoded and decoded as a bare message, with codec and body left unset, so an
  // error here comes from the message decoder and not from the reader's later checks. An empty
  // result means it decoded.
  v1::BlockTableHeader header;
  header.dtype = archive::dtype_to_proto(dtype);
  header.nitems = 1;
  header.block_size = 1;
  const std::string bytes = v1::encode(header);
  try {
    v1::decode_block_table_header(std::as_bytes(std::span(bytes)));
  } catch (const archive::protobuf::DecodeError& e) {
    return e.description();
  }
  return "";
}

// The writer's side of the comparison with header_decode_error: an empty result means the dtype is
// accepted. The error kind is asserted here, so callers compare only the text.
std::string archivable_error(const Dtype& dtype) {
  try {
    archive::check_archivable(dtype);
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidArgument);
    return e.message();
  }
  return "";
}

// Writes nothing at all when planning fails.
void expect_refused_before_writing(const ArrayStorageAny& source, ArrayParams params,
                                   const std::string& text) {
  MemoryStream stream;
  archive::BufferedSink sink(stream);
  ReadContext ctx;
  try {
    archive::write_to_with(Array(source), sink, std::move(params), ctx);
    ADD_FAILURE() << "no error for " << text;
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), text);
  }
  // The sink has not been flushed at this point, so an empty stream alone could hide bytes still
  // buffered. The seek count shows that the writer did not touch the stream either.
  EXPECT_TRUE(stream.bytes().empty()) << text;
  EXPECT_EQ(stream.seeks, 0) << text;
}

}  // namespace

TEST(ArchiveLimits, StructNestingIsRefusedExactlyWhereTheDecoderRefusesIt) {
  EXPECT_EQ(archive::kMaxStructNesting, 32u);
  EXPECT_EQ(header_decode_error(nested(32)), "");
  EXPECT_EQ(archivable_error(nested(32)), "");
  EXPECT_NE(header_decode_error(nested(33)).find("recursion limit reached"), std::string::npos);
  EXPECT_EQ(archivable_error(nested(33)),
            "struct dtype nested 33 levels deep cannot be archived (depth limit 32)");
  // The deepest path counts, not the first field.
  std::vector<DtypeField> fields{{"shallow", 0, Dtype::scalar(DtypeScalarKind::U8)},
                                 {"deep", 4, nested(33)}};
  // The u8 sits at 0 and the 4-byte nested struct at 4, which gives itemsize 8. The outer struct
  // adds one level to the 33 inside, hence 34 in the message; counting along the first field would
  // give 1.
  const Dtype mixed = Dtype::new_struct(std::move(fields), {}, 8, Alignment::of(4));
  EXPECT_NE(header_decode_error(mixed).find("recursion limit reached"), std::string::npos);
  EXPECT_EQ(archivable_error(mixed),
            "struct dtype nested 34 levels deep cannot be archived (depth limit 32)");

  // nested(33) is as wide as a float, so three floats can back an array of it and the depth check
  // is reached through a real write.
  const std::uint64_t shape[] = {3};
  const auto source = test::plain_from(std::vector<float>{1, 2, 3}, shape, nested(33));
  expect_refused_before_writing(
      source, {}, "struct dtype nested 33 levels deep cannot be archived (depth limit 32)");
}

TEST(ArchiveLimits, FieldNamesMustBeUtf8ForTheDecoder) {
  std::vector<DtypeField> fields{{"\xff", 0, Dtype::scalar(DtypeScalarKind::U8)}};
  const Dtype dtype = Dtype::new_struct(std::move(fields), {}, 1, Alignment::of(1));
  EXPECT_NE(header_decode_error(dtype).find("data is not UTF-8 encoded"), std::string::npos);
  EXPECT_EQ(archivable_error(dtype), "dtype field name is not UTF-8 and cannot be archived");
  // Two-byte sequences are valid UTF-8, so names beyond ASCII pass. The `\xa9` escape ends before
  // the `t` because `t` is not a hex digit.
  std::vector<DtypeField> named{{"\xc3\xa9t\xc3\xa9", 0, Dtype::scalar(DtypeScalarKind::U8)}};
  EXPECT_EQ(archivable_error(Dtype::new_struct(std::move(named), {}, 1, Alignment::of(1))), "");
}

TEST(ArchiveLimits, ParamsAreCheckedBeforeTheFirstByte) {
  const std::uint64_t shape[] = {10, 4};
  const auto source = test::plain_from(test::iota_values<float>(shape), shape);
  ArrayParams zero;
  // The rank is right here and only the zero extent is wrong; the second case has good extents but
  // one dimension for a two-dimensional array.
  const std::uint32_t bad[] = {0, 4};
  zero.set_block_shape(bad);
  expect_refused_before_writing(source, zero,
                                "block_shape [0, 4] is invalid for array shape [10, 4]");
  ArrayParams ndim;
  const std::uint32_t short_block[] = {2};
  ndim.set_block_shape(short_block);
  expect_refused_before_writing(source, ndim,
                                "ndim does not match block_shape length: expected 2, got 1");
}

TEST(ArchiveLimits, AFrameMustBackTheDeclaredBlockSizeBeforeAnyBufferIsTaken) {
  // u8 [2^27] in one block of 128 MiB (past the decoded-block cache), whose
  // stored frame holds two bytes.
  std::vector<Bytes> frames;
  codec::EncoderParams params;
  params.filters = {};
  codec::Encoder encoder(params, Dtype::scalar(DtypeScalarKind::U8));
  Bytes frame(codec::Encoder::encode_bound(2));
  const std::uint8_t two[] = {7, 8};
  // encode_bound gives room for the worst case; the frame is cut to the length really written,
  // since the archive must store the frame without trailing slack.
  frame.resize(encoder.encode(std::as_bytes(std::span(two)), frame));
  test::ArchiveParts parts;
  // The varint 80 80 80 40 is 64 * 2^21 = 2^27. It stands for the shape and the block shape here,
  // and for the item count and block size in the table header, so the headers agree with each
  // other and only the frame disagrees.
  parts.array_header = hex("0a 04 80 80 80 40 12 04 80 80 80 40");
  parts.table_header =
      hex("0a 0a 0a 04 08 05 10 01 20 01 28 01 10 80 80 80 40 18 80 80 80 40 22 02 0a 00 3a 00");
  parts.blocks = {frame};
  MemoryStream stream(parts.build());
  // Opening succeeds even under strict validation: the block's location is in bounds, and the
  // frame is not examined until a read needs the block.
  const auto node = archive::read_from(stream, std::nullopt, {}, archive::Validation::Strict);

  ReadContext ctx;
  const IndexRange region[] = {{5, 9}};
  expect_error([&] { test::read_region(node, region, ctx); }, ErrorKind::CodecError,
               "Failed to decompress data with Zstd: decoded 2 bytes, expected 134217728");
  // The error text alone would not show when the mismatch was found. Empty pool and scratch
  // capacities show that no 128 MiB buffer was taken first.
  EXPECT_TRUE(ctx.pool().free_capacities(1).empty());
  EXPECT_EQ(ctx.scratch(1).capacity(), 0u);
}

TEST(ArchiveLimits, FrameContentSizeChecks) {
  codec::EncoderParams params;
  params.filters = {};
  codec::Encoder encoder(params, Dtype::scalar(DtypeScalarKind::U8));
  const Bytes raw(100, std::byte{3});
  Bytes frame(codec::Encoder::encode_bound(raw.size()));
  frame.resize(encoder.encode(raw, frame));
  EXPECT_NO_THROW(codec::check_frame_content_size(frame, 100));
  const std::string prefix = "Failed to decompress data with Zstd: ";
  // The frame declares 100 bytes, so 101 and 99 miss it by one on either side and get different
  // messages. Three bytes are too few for a Zstd header, and an empty input is refused even when 0
  // bytes are expected.
  const struct {
    std::span<const std::byte> stored;
    std::uint64_t expected;
    std::string text;
  } cases[] = {
      {frame, 101, prefix + "decoded 100 bytes, expected 101"},
      {frame, 99, prefix + "Destination buffer is too small"},
      {std::span(frame).first(3), 100, prefix + "invalid frame header"},
      {{}, 0, prefix + "invalid frame header"},
  };
  for (const auto& c : cases) {
    expect_error([&] { codec::check_frame_content_size(c.stored, c.expected); },
                 ErrorKind::CodecError, c.text);
  }
}

namespace {

// The process id separates test processes running at once, and the counter separates directories
// within one process. Declare it before any target that uses it, so that the directory is removed
// last.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    static int counter = 0;
    path = std::filesystem::temp_directory_path() /
           ("nuv_target_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    std::filesystem::create_directories(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// A file that cannot be opened also reads as an empty string, so comparing with non-empty text
// checks existence as well.
std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The flush pushes the text out of the sink into the file, so a later discard has real bytes to
// undo.
void write_through(archive::FileTarget& target, std::string_view text) {
  archive::BufferedSink sink(target.file());
  sink.write_all(std::as_bytes(std::span(text)));
  sink.flush();
}

}  // namespace

TEST(FileTarget, DiscardUndoesTheCallAndKeepKeepsIt) {
  TempDir dir;
  const std::string path = (dir.path / "a.nuv").string();
  {
    auto target = archive::FileTarget::create_new(path);
    write_through(target, "partial");
    EXPECT_EQ(target.discard(), "");
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  {
    auto target = archive::FileTarget::open_append(path);  // creates it
    write_through(target, "first");
    EXPECT_EQ(target.discard(), "");
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  {
    auto target = archive::FileTarget::create_new(path);
    write_through(target, "kept");
    target.keep();
  }
  {
    // The file existed before this call, so discarding must cut off only the appended text. In the
    // earlier open_append case the call had created the file, and discarding removed it.
    auto target = archive::FileTarget::open_append(path);
    write_through(target, " and more");
    EXPECT_EQ(target.discard(), "");
  }
  EXPECT_EQ(contents(path), "kept");
  // A clean-up that fails says so instead of throwing over the real error:
  // here the temporary a new file is written under is gone already.
  auto target = archive::FileTarget::create_hidden(path + ".new");
  std::filesystem::path temporary;
  // The directory also holds the kept a.nuv, so the temporary is picked by its prefix: a dot, the
  // final name and another dot.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
    if (entry.path().filename().string().starts_with(".a.nuv.new.")) temporary = entry.path();
  }
  std::filesystem::remove(temporary);
  const std::string failure = target.discard();
  EXPECT_EQ(failure, "could not remove the temporary file '" + temporary.string() +
                         "': No such file or directory (os error 2)");
}
