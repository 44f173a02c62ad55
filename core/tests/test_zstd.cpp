// Block encoder and decoder: settings, round trips of every filter chain, frame form, errors.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zstd.h>
#include <zstd_errors.h>

#include "error_fixtures.hpp"
#include "nuv/codec/decode_context.hpp"
#include "nuv/codec/zstd.hpp"
#include "nuv/dtype.hpp"

using nuv::Dtype;
using nuv::Error;
using nuv::ErrorKind;
using nuv::codec::decode_block;
using nuv::codec::Encoder;
using nuv::codec::EncoderParams;
using nuv::codec::Filter;
using nuv::codec::FilterList;
using ReadContext = nuv::codec::DecodeContext;
using nuv::test::error_message;
using K = nuv::DtypeScalarKind;
using Bytes = std::vector<std::byte>;

namespace {

// Takes blocks through Encoder and decode_block and checks them against the original bytes and
// against zstd called directly. The helpers at the top build a dtype, sample data and settings,
// then wrap encoding and decoding so that each returns a buffer of the exact size. Round trips run
// over a generated table of levels, item sizes and filter chains. Error tests pass the expected
// kind to error_message and compare the text it returns, in full where it is predictable and by
// its prefix elsewhere.
constexpr Filter kByte = Filter::ByteShuffle;
constexpr Filter kBit = Filter::BitShuffle;

const std::string kDecodeFailed = "Failed to decompress data with Zstd: ";

// Gives U8 an inner shape of itemsize elements, so one item is itemsize bytes. That allows sizes
// such as 3, which no scalar type has.
Dtype dtype_of_size(std::uint16_t itemsize) {
  Dtype dtype = Dtype::scalar(K::U8);
  const std::array<std::uint16_t, 1> shape{itemsize};
  dtype.set_shape(shape);
  return dtype;
}

// Smooth little-endian numbers with noise in the low bytes: what the filters are for.
Bytes sample_block(std::size_t n_bytes, std::uint32_t seed) {
  Bytes out(n_bytes);
  std::uint32_t x = seed;
  for (std::size_t i = 0; i < n_bytes; ++i) {
    // Unsigned arithmetic wraps modulo 2^32, so a seed gives the same block on every run and
    // platform.
    x = x * 1664525u + 1013904223u;
    // Every third byte is the top byte of the generator state, and the others change once per 64
    // positions. Byte 129 is noise, for example, while byte 130 is 130 / 64 = 2.
    out[i] = static_cast<std::byte>((i % 3 == 0) ? (x >> 24) : (i / 64));
  }
  return out;
}

EncoderParams params_of(std::uint32_t level, std::span<const Filter> filters) {
  EncoderParams params;
  params.set_level(level).set_filters(filters);
  return params;
}

Bytes encode(Encoder& encoder, const Bytes& raw) {
  // The buffer starts at the worst-case size and is cut to the length encode returns, so
  // stored.size() is the true length, which the frame checks and the truncation test rely on.
  Bytes out(Encoder::encode_bound(raw.size()));
  out.resize(encoder.encode(raw, out));
  return out;
}

Bytes encode(const EncoderParams& params, const Dtype& dtype, const Bytes& raw) {
  Encoder encoder(params, dtype);
  return encode(encoder, raw);
}

Bytes decode(ReadContext& ctx, const Dtype& dtype, std::span<const Filter> filters,
             const Bytes& stored, std::size_t n_bytes) {
  // decode_block learns the expected length from the size of out. The 0xCD fill makes bytes the
  // decoder failed to write stand out, where zeros could pass for data.
  Bytes out(n_bytes, std::byte{0xCD});
  decode_block(ctx, dtype, filters, stored, out);
  return out;
}

TEST(EncoderParams, DefaultIsLevelThreeWithByteShuffle) {
  const EncoderParams params;
  EXPECT_EQ(params.level, 3);
  EXPECT_EQ(params.filters, FilterList{kByte});
}

TEST(EncoderParams, LevelRange) {
  EncoderParams params;
  EXPECT_EQ(params.set_level(0).level, 0);
  EXPECT_EQ(params.set_level(19).level, 19);
  // 256 would turn into the valid level 0 if it were narrowed to eight bits before the range
  // check, so the check must see the full 32-bit value.
  for (std::uint32_t bad : {20u, 255u, 256u, 0xFFFFFFFFu}) {
    EXPECT_EQ(error_message([&] { params.set_level(bad); }, ErrorKind::InvalidArgument),
              "Codec level must be between 0 and 19");
    // A refused call leaves the level set before it.
    EXPECT_EQ(params.level, 19);
  }
}

TEST(EncoderParams, AtMostFourFilters) {
  EncoderParams params;
  const std::array<Filter, 4> four{kBit, kBit, kByte, kBit};
  EXPECT_EQ(params.set_filters(four).filters, FilterList(four));
  const std::array<Filter, 5> five{kByte, kByte, kByte, kByte, kByte};
  EXPECT_EQ(error_message([&] { params.set_filters(five); }, ErrorKind::InvalidArgument),
            "At most 4 filters are supported");
  // The refused list of five must not replace the four filters already set, not even in part.
  EXPECT_EQ(params.filters, FilterList(four));
  EXPECT_TRUE(params.set_filters({}).filters.empty());
}

struct RoundTrip {
  std::uint32_t level;
  std::uint16_t itemsize;
  FilterList filters;
};

std::vector<RoundTrip> round_trips() {
  // Every chain of 0 to 4 filters.
  std::vector<FilterList> chains{FilterList{}};
  // The vector grows while it is walked, so the loop uses an index and reads size() again each
  // time; an iterator could be invalidated by push_back. Chains of length 4 are not extended,
  // which ends the loop at 1 + 2 + 4 + 8 + 16 = 31 chains.
  for (std::size_t i = 0; i < chains.size(); ++i) {
    if (chains[i].size() == 4) continue;
    for (Filter f : {kByte, kBit}) {
      FilterList longer = chains[i];
      longer.push_back(f);
      chains.push_back(longer);
    }
  }
  std::vector<RoundTrip> out;
  // 3 levels x 2 item sizes x 31 chains give 186 cases.
  for (std::uint32_t level : {0u, 3u, 19u}) {
    for (std::uint16_t itemsize : {8, 3}) {
      for (const auto& chain : chains)
        out.push_back({level, itemsize, chain});
    }
  }
  return out;
}

// GoogleTest needs unique names made of letters, digits and underscores. Level 3, item size 8 and
// the chain byte, bit become L3_s8_ByteBit.
std::string round_trip_name(const testing::TestParamInfo<RoundTrip>& info) {
  std::string name =
      "L" + std::to_string(info.param.level) + "_s" + std::to_string(info.param.itemsize) + "_";
  for (Filter f : info.param.filters)
    name += f == kByte ? "Byte" : "Bit";
  if (info.param.filters.empty()) name += "None";
  return name;
}

class CodecRoundTrip : public testing::TestWithParam<RoundTrip> {};

TEST_P(CodecRoundTrip, RestoresTheBlockAndStoresOneFrameOfTheFilteredBytes) {
  const RoundTrip& c = GetParam();
  const Dtype dtype = dtype_of_size(c.itemsize);
  // 1001 elements: neither a multiple of 8 nor of the 8-group tiles.
  const Bytes raw = sample_block(1001 * c.itemsize, c.level + c.itemsize);
  Encoder encoder(params_of(c.level, c.filters), dtype);
  const Bytes stored = encode(encoder, raw);

  // One frame, recording its content size, whose content is the filtered block.
  ASSERT_EQ(ZSTD_findFrameCompressedSize(stored.data(), stored.size()), stored.size());
  // zstd returns a special value when a frame doesn't record its size, so this fails as well if
  // the encoder leaves the size out.
  ASSERT_EQ(ZSTD_getFrameContentSize(stored.data(), stored.size()), raw.size());
  Bytes content(raw.size());
  // Plain zstd knows nothing of the filters, so what comes out is still filtered.
  ASSERT_EQ(ZSTD_decompress(content.data(), content.size(), stored.data(), stored.size()),
            raw.size());
  Bytes filtered = raw;
  nuv::codec::TmpBufferPool pool;
  // Filters apply in list order, each one to the output of the one before, so the decoder has to
  // undo them from last to first.
  for (Filter f : c.filters) {
    Bytes next(filtered.size());
    nuv::codec::filter_encode(f, filtered, next, dtype, pool);
    filtered = next;
  }
  EXPECT_EQ(content, filtered);

  // The context first decodes a larger block, so its scratch holds stale bytes.
  ReadContext ctx;
  // 4000 elements against 1001, so the second decode needs less room than the first one used. The
  // same encoder also writes both blocks, which shows that it carries nothing over from one to the
  // next.
  const Bytes larger = sample_block(4000 * c.itemsize, 99);
  EXPECT_EQ(decode(ctx, dtype, c.filters, encode(encoder, larger), larger.size()), larger);
  EXPECT_EQ(decode(ctx, dtype, c.filters, stored, raw.size()), raw);
}

INSTANTIATE_TEST_SUITE_P(Chains, CodecRoundTrip, testing::ValuesIn(round_trips()), round_trip_name);

TEST(Codec, EmptyBlockIsAFrameOfNoContent) {
  const Dtype dtype = Dtype::scalar(K::F64);
  for (const FilterList& filters : {FilterList{}, FilterList{kBit, kByte}}) {
    const Bytes stored = encode(params_of(3, filters), dtype, {});
    // Zero here is a recorded size: zstd reports an unknown size or an unreadable frame with other
    // values.
    EXPECT_EQ(ZSTD_getFrameContentSize(stored.data(), stored.size()), 0u);
    ReadContext ctx;
    EXPECT_TRUE(decode(ctx, dtype, filters, stored, 0).empty());
  }
}

TEST(Codec, EncodeRejectsPartialElements) {
  Encoder encoder(EncoderParams{}, Dtype::scalar(K::I32));
  // 6 bytes are one and a half I32 items. The destination is large enough, so the length is the
  // only thing to refuse.
  Bytes out(Encoder::encode_bound(6));
  EXPECT_EQ(error_message([&] { encoder.encode(Bytes(6), out); }, ErrorKind::InvalidArgument),
            "Data length is not a multiple of item size");
}

TEST(Codec, EncodeIntoTooSmallDestination) {
  Encoder encoder(EncoderParams{}, Dtype::scalar(K::U8));
  const Bytes raw = sample_block(4096, 1);
  // About a third of the 4096 bytes are noise, so no frame for them fits in 8 bytes. The expected
  // detail is fetched from zstd instead of being spelled out, so it follows the linked library's
  // wording.
  Bytes out(8);
  EXPECT_EQ(error_message([&] { encoder.encode(raw, out); }, ErrorKind::CodecError),
            std::string("Failed to compress data with Zstd: ") +
                ZSTD_getErrorString(ZSTD_error_dstSize_tooSmall));
}

TEST(Codec, EncodeBoundIsZstdsBoundBelowFourGiB) {
  // 2^32 - 1 is the largest size accepted; 2^32 is the first one refused, in the loop below.
  for (std::uint64_t n : {0ull, 1ull, 4096ull, 1ull << 20, (1ull << 32) - 1}) {
    EXPECT_EQ(Encoder::encode_bound(n), ZSTD_compressBound(n)) << n;
  }
  for (std::uint64_t n : {1ull << 32, ~0ull}) {
    EXPECT_EQ(error_message([&] { Encoder::encode_bound(n); }, ErrorKind::InvalidArgument),
              "block of " + std::to_string(n) + " bytes is too large to encode");
  }
}

// The parameter is the filter chain, so each error is checked without filters, with one and with
// three.
class DecodeErrors : public testing::TestWithParam<FilterList> {};

TEST_P(DecodeErrors, DamagedFrame) {
  const Dtype dtype = Dtype::scalar(K::U16);
  const Bytes raw = sample_block(512, 4);
  Bytes stored = encode(params_of(3, GetParam()), dtype, raw);
  stored[0] ^= std::byte{0xFF};  // the frame's magic number
  ReadContext ctx;
  const std::string text = error_message(
      [&] { decode(ctx, dtype, GetParam(), stored, raw.size()); }, ErrorKind::CodecError);
  // rfind with position 0 matches at the start alone, so this tests for the prefix and leaves the
  // detail after it open.
  EXPECT_EQ(text.rfind(kDecodeFailed, 0), 0u) << text;

  // A frame cut short is refused too.
  stored = encode(params_of(3, GetParam()), dtype, raw);
  // Dropping one byte leaves the start of the frame intact, so the decoder has to notice the
  // missing end.
  stored.resize(stored.size() - 1);
  EXPECT_EQ(error_message([&] { decode(ctx, dtype, GetParam(), stored, raw.size()); },
                          ErrorKind::CodecError)
                .rfind(kDecodeFailed, 0),
            0u);
}

TEST_P(DecodeErrors, ContentLongerThanTheBlock) {
  const Dtype dtype = Dtype::scalar(K::U16);
  // The frame holds 32 bytes and the output has room for 16. The error must be the same with and
  // without filters.
  const Bytes stored = encode(params_of(3, GetParam()), dtype, sample_block(32, 5));
  ReadContext ctx;
  EXPECT_EQ(
      error_message([&] { decode(ctx, dtype, GetParam(), stored, 16); }, ErrorKind::CodecError),
      kDecodeFailed + ZSTD_getErrorString(ZSTD_error_dstSize_tooSmall));
}

TEST_P(DecodeErrors, ContentShorterThanTheBlock) {
  const Dtype dtype = Dtype::scalar(K::U16);
  // zstd itself has no complaint when 16 bytes land in a 32-byte output, so the decoder must
  // compare the count. Without that, the second half would keep its old bytes.
  const Bytes stored = encode(params_of(3, GetParam()), dtype, sample_block(16, 6));
  ReadContext ctx;
  EXPECT_EQ(
      error_message([&] { decode(ctx, dtype, GetParam(), stored, 32); }, ErrorKind::CodecError),
      kDecodeFailed + "decoded 16 bytes, expected 32");
  // Nor is an empty stored block taken for an empty frame.
  EXPECT_EQ(error_message([&] { decode(ctx, dtype, GetParam(), {}, 32); }, ErrorKind::CodecError)
                .rfind(kDecodeFailed, 0),
            0u);
}

INSTANTIATE_TEST_SUITE_P(Chains, DecodeErrors,
                         testing::Values(FilterList{}, FilterList{kByte},
                                         FilterList{kBit, kByte, kBit}),
                         [](const testing::TestParamInfo<FilterList>& info) {
                           // The name is built from the chain length alone. The lengths 0, 1 and 3
                           // differ; another chain of one of these lengths would repeat a name,
                           // which GoogleTest rejects.
                           return "filters" + std::to_string(info.param.size());
                         });

}  // namespace
