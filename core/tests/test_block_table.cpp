// Block tables: the 24-byte location entries, the in-memory builder, and
// read_block's refusal of bad buffers and bad locations.
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "error_fixtures.hpp"
#include "nuv/codec/zstd.hpp"
#include "nuv/storage/block.hpp"
#include "storage_fixtures.hpp"

using namespace nuv;
using namespace nuv::storage;
using nuv::test::expect_error;
using nuv::test::TestBuffer;

namespace {

// Items of this type take 4 bytes, so the blocks of 4 items used by the reading tests decode to
// exactly 16 bytes, the size of their output buffers.
const Dtype kU32 = Dtype::scalar(DtypeScalarKind::U32);

// The table undoes the filters it was built with, so a test that decodes these bytes has to give
// the table the same filters that `params` applied here.
std::vector<std::byte> encode(const std::vector<std::uint32_t>& values,
                              const codec::EncoderParams& params = {}) {
  codec::Encoder encoder(params, kU32);
  const std::span<const std::byte> raw(reinterpret_cast<const std::byte*>(values.data()),
                                       values.size() * 4);
  // The buffer starts at the encoder's worst-case size, because encode writes into it before the
  // outer resize trims it to the returned length. The tests then take size() as the exact encoded
  // length.
  std::vector<std::byte> out(codec::Encoder::encode_bound(raw.size()));
  out.resize(encoder.encode(raw, out));
  return out;
}

// Block b holds 4 values b*100 + 0..3.
std::vector<std::uint32_t> block_values(std::uint32_t b) {
  // Block 2 gives 200, 201, 202, 203. No two blocks share a value, so returning the wrong block
  // fails the comparison.
  return {b * 100, b * 100 + 1, b * 100 + 2, b * 100 + 3};
}

// A block index beyond the entries and a range that leaves the data both report this same message.
const std::string kInvalidLocation =
    "invalid block location: an (offset, len) pair is out of bounds";

TEST(BlockLocationPair, IsTheLittleEndianFileLayout) {
  // Both offsets come first (bytes 0 to 15), then both lengths (bytes 16 to 23). No byte value
  // occurs twice, so swapped fields or a reversed byte order would show up in the checks below.
  BlockLocationPair entry{{0x0102030405060708, 0x1112131415161718}, {0x21222324, 0x31323334}};
  std::byte bytes[24];
  std::memcpy(bytes, &entry, 24);
  EXPECT_EQ(bytes[0], std::byte{0x08});
  EXPECT_EQ(bytes[7], std::byte{0x01});
  EXPECT_EQ(bytes[8], std::byte{0x18});
  EXPECT_EQ(bytes[16], std::byte{0x24});
  EXPECT_EQ(bytes[20], std::byte{0x34});
  EXPECT_EQ(bytes[23], std::byte{0x31});
}

TEST(OwnedBlockTableBuilder, ThreeBlocksMakeTwoEntries) {
  OwnedBlockTableBuilder builder(3, 4, kU32, {codec::Filter::ByteShuffle});
  std::vector<std::vector<std::byte>> encoded;
  for (std::uint32_t b = 0; b < 3; ++b) {
    encoded.push_back(encode(block_values(b)));
    builder.write_block(b, encoded.back());
  }
  const BlockTable table = std::move(builder).finalize();
  // Block b sits in entry b / 2, slot b % 2. Three blocks therefore need two entries, 2 * 24 = 48
  // bytes, and leave slot 1 of the second entry unused.
  ASSERT_EQ(table.locations().size(), 2u);
  EXPECT_EQ(table.locations().size_bytes(), 48u);
  EXPECT_EQ(table.nblocks(), 3u);
  EXPECT_EQ(table.nitems(), 12u);
  const auto& e0 = table.locations()[0];
  const auto& e1 = table.locations()[1];
  EXPECT_EQ(e0.offset[0], 0u);
  EXPECT_EQ(e0.offset[1], encoded[0].size());
  // Blocks are packed without gaps in the order written, so block 2 starts where blocks 0 and 1
  // end.
  EXPECT_EQ(e1.offset[0], encoded[0].size() + encoded[1].size());
  EXPECT_EQ(e0.length[0], encoded[0].size());
  EXPECT_EQ(e1.length[0], encoded[2].size());
  EXPECT_EQ(e1.offset[1], 0u);
  EXPECT_EQ(e1.length[1], 0u);

  ReadContext ctx;
  for (std::uint32_t b = 0; b < 3; ++b) {
    TestBuffer out(16);
    table.read_block(b, out.span(), ctx);
    EXPECT_EQ(out.as<std::uint32_t>(), block_values(b));
  }
}

TEST(OwnedBlockTableBuilder, DataHoldsBlocksInWriteOrder) {
  OwnedBlockTableBuilder builder(4, 4, kU32, {});
  // Block 2 is written first and lands at offset 0, with block 0 right behind it. The expected
  // offsets are stored by block number, since locations are looked up by number and not by write
  // order.
  const std::uint32_t order[] = {2, 0, 3, 1};
  std::uint64_t offset = 0;
  std::vector<std::uint64_t> offsets(4);
  for (auto b : order) {
    const auto bytes = encode(block_values(b), codec::EncoderParams{}.set_filters({}));
    offsets[b] = offset;
    offset += bytes.size();
    builder.write_block(b, bytes);
  }
  const BlockTable table = std::move(builder).finalize();
  EXPECT_EQ(table.data().size(), offset);
  for (std::uint32_t b = 0; b < 4; ++b) {
    EXPECT_EQ(table.locations()[b / 2].offset[b % 2], offsets[b]) << b;
  }
  ReadContext ctx;
  for (std::uint32_t b = 0; b < 4; ++b) {
    TestBuffer out(16);
    table.read_block(b, out.span(), ctx);
    EXPECT_EQ(out.as<std::uint32_t>(), block_values(b));
  }
}

TEST(OwnedBlockTableBuilder, EmptyTableHasNoEntries) {
  // With 7 items to a block, the 28-byte buffer below passes the size check, so the error can only
  // come from the missing location.
  OwnedBlockTableBuilder builder(0, 7, kU32, {});
  const BlockTable table = std::move(builder).finalize();
  EXPECT_TRUE(table.locations().empty());
  EXPECT_TRUE(table.data().empty());
  EXPECT_EQ(table.nitems(), 0u);
  ReadContext ctx;
  TestBuffer out(28);
  expect_error([&] { table.read_block(0, out.span(), ctx); }, ErrorKind::InvalidArchive,
               kInvalidLocation);
}

// A block of 2^32 encoded bytes cannot be described by a 32-bit length. The
// bytes are a reserved, never touched read-only mapping.
TEST(OwnedBlockTableBuilder, RefusesAnEncodedBlockOf4GiB) {
  // This is one more than 4294967295, the largest value a 32-bit length holds.
  const std::size_t size = std::size_t{1} << 32;
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (map == MAP_FAILED) GTEST_SKIP() << "cannot reserve 4 GiB of address space";
  OwnedBlockTableBuilder builder(1, 1, kU32, {});
  expect_error(
      [&] {
        builder.write_block(0, {static_cast<const std::byte*>(map), size});
      },
      ErrorKind::CodecError, "encoded block of 4294967296 bytes does not fit a 32-bit length");
  munmap(map, size);
  // The refused write leaves the builder usable: no data was appended and the block's location is
  // still zero.
  const BlockTable table = std::move(builder).finalize();
  EXPECT_EQ(table.locations()[0].length[0], 0u);
  EXPECT_TRUE(table.data().empty());
}

TEST(BlockTable, BlockSizeZeroIsRefusedAndReleasesTheBytes) {
  auto owner = std::make_shared<int>(0);
  // The constructor receives the only strong reference, so the weak pointer expires only if the
  // failed construction lets go of it.
  std::weak_ptr<int> watch = owner;
  expect_error([&] { BlockTable(std::move(owner), {}, {}, 0, 0, kU32, {}); },
               ErrorKind::InvalidArgument, "block_size must be > 0");
  EXPECT_TRUE(watch.expired());
}

TEST(BlockTable, ReadBlockChecksTheBufferSizeFirst) {
  OwnedBlockTableBuilder builder(1, 4, kU32, {});
  builder.write_block(0, encode(block_values(0)));
  const BlockTable table = std::move(builder).finalize();
  ReadContext ctx;
  // One byte short, one byte over and empty: the size has to match exactly, so a larger buffer is
  // refused too.
  for (std::uint64_t size : {15u, 17u, 0u}) {
    TestBuffer out(size);
    expect_error([&] { table.read_block(0, out.span(), ctx); }, ErrorKind::InvalidBufferSize,
                 fmt::format("Buffer size does not match block size: got {}, expected 16", size));
  }
  // The size is checked before the location: an absent block reports the size.
  TestBuffer out(15);
  expect_error([&] { table.read_block(99, out.span(), ctx); }, ErrorKind::InvalidBufferSize,
               "Buffer size does not match block size: got 15, expected 16");
}

// `offset` and `length` go into slot 0 of the table's single entry, while `index` is the block
// asked for.
struct LocationCase {
  const char* name;
  std::uint64_t offset;
  std::uint32_t length;
  std::uint64_t index;
};

class BadLocation : public ::testing::TestWithParam<LocationCase> {};

// Every location is checked against the data before a byte is read.
TEST_P(BadLocation, IsAnInvalidArchiveError) {
  const auto& c = GetParam();
  auto bytes = std::make_shared<std::vector<std::byte>>(encode(block_values(0)));
  auto locations = std::make_shared<std::vector<BlockLocationPair>>(1);
  (*locations)[0].offset[0] = c.offset;
  (*locations)[0].length[0] = c.length;
  const std::span<const std::byte> data(*bytes);
  const std::span<const BlockLocationPair> entries(*locations);
  // The spans own nothing, so the owner holds both vectors to keep the data and the entries alive
  // as long as the table.
  auto owner = std::make_shared<std::pair<decltype(bytes), decltype(locations)>>(bytes, locations);
  const BlockTable table(owner, data, entries, 1, 4, kU32, {codec::Filter::ByteShuffle});
  ReadContext ctx;
  TestBuffer out(16);
  expect_error([&] { table.read_block(c.index, out.span(), ctx); }, ErrorKind::InvalidArchive,
               kInvalidLocation);
}

// In the wrapping case, 2^64 - 1 plus 2 comes to 1, which a plain offset + length comparison would
// accept. Index 2 maps to entry 1 of a one-entry table, the first index past its two slots.
INSTANTIATE_TEST_SUITE_P(Cases, BadLocation,
                         ::testing::Values(LocationCase{"offset_past_end", 1000, 4, 0},
                                           LocationCase{"length_past_end", 4, 1000, 0},
                                           LocationCase{"offset_plus_length_wraps",
                                                        ~std::uint64_t{0}, 2, 0},
                                           LocationCase{"entry_beyond_table", 0, 4, 2},
                                           LocationCase{"huge_index", 0, 4, ~std::uint64_t{0}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Slot 1 of the last entry of an odd table is zero: reading it as a block
// (a table whose grid claims more blocks) fails in the decoder, not by a crash.
TEST(BlockTable, TheZeroSlotDecodesToAnError) {
  OwnedBlockTableBuilder builder(1, 4, kU32, {});
  builder.write_block(0, encode(block_values(0)));
  const BlockTable table = std::move(builder).finalize();
  ReadContext ctx;
  TestBuffer out(16);
  // Index 1 is past the block count but still inside entry 0, so the lookup succeeds with offset 0
  // and length 0, and the decoder gets empty input. Only the error kind is checked, not its
  // message.
  try {
    table.read_block(1, out.span(), ctx);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::CodecError);
  }
}

TEST(BlockTable, ACopySharesTheBytesAndOutlivesTheOriginal) {
  // The optional lets the test destroy the original table while its copy is still in scope.
  std::optional<BlockTable> original;
  {
    OwnedBlockTableBuilder builder(2, 4, kU32, {codec::Filter::BitShuffle});
    // Block 1 is written before block 0, so block 0 does not start at offset 0 and the final read
    // depends on the shared locations as well as the data.
    builder.write_block(1, encode(block_values(1), codec::EncoderParams{}.set_filters(
                                                       std::vector{codec::Filter::BitShuffle})));
    builder.write_block(0, encode(block_values(0), codec::EncoderParams{}.set_filters(
                                                       std::vector{codec::Filter::BitShuffle})));
    original.emplace(std::move(builder).finalize());
  }
  const BlockTable view = *original;
  EXPECT_EQ(view.data().data(), original->data().data());
  EXPECT_EQ(view.locations().data(), original->locations().data());
  EXPECT_EQ(view.dtype(), kU32);
  EXPECT_EQ(view.block_size(), 4u);
  EXPECT_EQ(view.filters().size(), 1u);
  // From here the copy alone keeps the bytes and locations alive. If it merely borrowed them, the
  // read below would touch freed memory.
  original.reset();
  ReadContext ctx;
  TestBuffer out(16);
  view.read_block(0, out.span(), ctx);
  EXPECT_EQ(out.as<std::uint32_t>(), block_values(0));
}

}  // namespace
