// Byte and bit shuffle against slow references written from their definitions.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nuv/codec/decode_context.hpp"
#include "nuv/codec/filter/filter.hpp"
#include "nuv/codec/filter/shuffle_kernels.hpp"
#include "nuv/dtype.hpp"

using nuv::Alignment;
using nuv::Dtype;
using nuv::DtypeField;
using nuv::codec::Filter;
using nuv::codec::ShuffleKernels;
using nuv::codec::TmpBufferPool;
using Bytes = std::vector<std::byte>;

namespace {

// A u8 element with an inner shape of `itemsize` bytes: the filters only see the item size.
Dtype dtype_of_size(std::uint16_t itemsize) {
  Dtype dtype = Dtype::scalar(nuv::DtypeScalarKind::U8);
  if (itemsize != 1) {
    const std::array<std::uint16_t, 1> shape{itemsize};
    dtype.set_shape(shape);
  }
  return dtype;
}

Bytes random_bytes(std::size_t n, std::uint64_t seed) {
  Bytes out(n);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::byte>(x >> 24);
  }
  return out;
}

Bytes bytes_of(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values)
    out.push_back(static_cast<std::byte>(v));
  return out;
}

// Output byte j*n + i = input byte i*s + j; bytes past whole elements stay.
Bytes reference_byte_shuffle(const Bytes& in, std::size_t s) {
  const std::size_t n = in.size() / s;
  Bytes out = in;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < s; ++j)
      out[j * n + i] = in[i * s + j];
  }
  return out;
}

// Plane p = 8r + b of g bytes; bit t of its byte k is bit b of byte r of
// element 8k + t. Bytes past the 8g elements stay.
Bytes reference_bit_shuffle(const Bytes& in, std::size_t s) {
  const std::size_t g = in.size() / s / 8;
  Bytes out = in;
  std::fill(out.begin(), out.begin() + 8 * g * s, std::byte{0});
  for (std::size_t r = 0; r < s; ++r) {
    for (std::size_t b = 0; b < 8; ++b) {
      const std::size_t p = 8 * r + b;
      for (std::size_t k = 0; k < g; ++k) {
        for (std::size_t t = 0; t < 8; ++t) {
          const auto byte = std::to_integer<unsigned>(in[(8 * k + t) * s + r]);
          out[p * g + k] |= static_cast<std::byte>(((byte >> b) & 1u) << t);
        }
      }
    }
  }
  return out;
}

Bytes reference(Filter filter, const Bytes& in, std::size_t s) {
  return filter == Filter::ByteShuffle ? reference_byte_shuffle(in, s)
                                       : reference_bit_shuffle(in, s);
}

// Destinations start with a fill byte, so a byte the filter forgets to write shows.
Bytes encode(Filter filter, const Bytes& in, const Dtype& dtype, TmpBufferPool& pool,
             std::byte fill = std::byte{0xCD}) {
  Bytes out(in.size(), fill);
  nuv::codec::filter_encode(filter, in, out, dtype, pool);
  return out;
}

Bytes decode(Filter filter, const Bytes& in, const Dtype& dtype, TmpBufferPool& pool,
             std::byte fill = std::byte{0xCD}) {
  Bytes out(in.size(), fill);
  nuv::codec::filter_decode(filter, in, out, dtype, pool);
  return out;
}

struct Case {
  Filter filter;
  std::uint16_t itemsize;
  std::size_t count;
  std::size_t extra;  // bytes past the last whole element
};

std::string case_name(const testing::TestParamInfo<Case>& info) {
  const Case& c = info.param;
  return std::string(nuv::codec::filter_name(c.filter)) + "_s" + std::to_string(c.itemsize) + "_n" +
         std::to_string(c.count) + "_x" + std::to_string(c.extra);
}

std::vector<Case> cases() {
  const std::uint16_t sizes[] = {1,  2,  3,  4,  5,  6,  7,   8,    9,    12,
                                 16, 17, 24, 32, 40, 64, 255, 1000, 65535};
  const std::size_t counts[] = {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 72, 127, 200};
  std::vector<Case> out;
  for (Filter filter : {Filter::ByteShuffle, Filter::BitShuffle}) {
    for (std::uint16_t s : sizes) {
      for (std::size_t n : counts) {
        if (std::size_t{s} * n > (std::size_t{1} << 18)) continue;
        out.push_back({filter, s, n, 0});
        // Trailing partial elements only exist for item sizes above 1.
        if (s > 1 && (n == 9 || n == 64)) out.push_back({filter, s, n, s - 1u});
      }
    }
  }
  return out;
}

class FilterMatchesReference : public testing::TestWithParam<Case> {};

TEST_P(FilterMatchesReference, EncodeIsExactAndDecodeInverts) {
  const Case& c = GetParam();
  const Dtype dtype = dtype_of_size(c.itemsize);
  TmpBufferPool pool;
  const Bytes input = random_bytes(c.count * c.itemsize + c.extra, c.itemsize * 131 + c.count);

  const Bytes encoded = encode(c.filter, input, dtype, pool);
  ASSERT_EQ(encoded, reference(c.filter, input, c.itemsize));
  EXPECT_EQ(encode(c.filter, input, dtype, pool, std::byte{0x00}), encoded);

  EXPECT_EQ(decode(c.filter, encoded, dtype, pool), input);
  EXPECT_EQ(decode(c.filter, encoded, dtype, pool, std::byte{0x00}), input);
  // Decoding arbitrary bytes gives the one input that encodes to them.
  const Bytes other = random_bytes(input.size(), c.count * 7 + 3);
  EXPECT_EQ(reference(c.filter, decode(c.filter, other, dtype, pool), c.itemsize), other);
}

INSTANTIATE_TEST_SUITE_P(Table, FilterMatchesReference, testing::ValuesIn(cases()), case_name);

// Every kernel set this CPU runs gives the portable kernels' bytes, for every
// small item size and lengths on both sides of each vector width. Inputs and
// outputs start one byte past an aligned address.
class KernelsMatchPortable : public testing::TestWithParam<const ShuffleKernels*> {};

TEST_P(KernelsMatchPortable, ShuffleAndBitPlanesInBothDirections) {
  const ShuffleKernels& kernels = *GetParam();
  const ShuffleKernels& portable = nuv::codec::kPortableShuffleKernels;
  std::vector<std::size_t> sizes;
  for (std::size_t s = 2; s <= 40; ++s)
    sizes.push_back(s);
  sizes.insert(sizes.end(), {48, 63, 64, 65, 128, 255, 1000});
  std::vector<std::size_t> lengths;
  for (std::size_t n = 1; n <= 300; ++n)
    lengths.push_back(n);
  lengths.insert(lengths.end(), {511, 512, 513, 1023, 1024, 1025, 4133});

  using Kernel = void (*)(const std::byte*, std::byte*, std::size_t, std::size_t);
  using BitKernel = void (*)(const std::byte*, std::byte*, std::size_t);
  // The portable output has every byte written (the reference tests say so),
  // so a byte the other set leaves alone keeps its different fill and shows.
  auto expect_same = [](const Bytes& in, std::size_t bytes, auto run_kernels, auto run_portable) {
    Bytes got(bytes + 1, std::byte{0xCD}), want(bytes + 1, std::byte{0x00});
    run_kernels(in.data() + 1, got.data() + 1);
    run_portable(in.data() + 1, want.data() + 1);
    EXPECT_TRUE(std::equal(got.begin() + 1, got.end(), want.begin() + 1));
  };
  for (std::size_t s : sizes) {
    for (std::size_t n : lengths) {
      if (s * n > (std::size_t{1} << 18)) continue;
      SCOPED_TRACE("itemsize " + std::to_string(s) + ", " + std::to_string(n) + " elements");
      const Bytes in = random_bytes(s * n + 1, s * 1009 + n);
      for (Kernel ShuffleKernels::*op : {&ShuffleKernels::shuffle, &ShuffleKernels::unshuffle}) {
        expect_same(
            in, s * n, [&](auto src, auto dst) { (kernels.*op)(src, dst, n, s); },
            [&](auto src, auto dst) { (portable.*op)(src, dst, n, s); });
      }
      if (s != 2) continue;  // one pass over the lengths serves the bit planes
      for (BitKernel ShuffleKernels::*op :
           {&ShuffleKernels::rows_to_planes, &ShuffleKernels::planes_to_rows}) {
        const Bytes planes_in = random_bytes(8 * n + 1, n);
        expect_same(
            planes_in, 8 * n, [&](auto src, auto dst) { (kernels.*op)(src, dst, n); },
            [&](auto src, auto dst) { (portable.*op)(src, dst, n); });
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Runnable, KernelsMatchPortable,
                         testing::ValuesIn(nuv::codec::runnable_shuffle_kernels().begin(),
                                           nuv::codec::runnable_shuffle_kernels().end()),
                         [](const testing::TestParamInfo<const ShuffleKernels*>& info) {
                           return std::string(info.param->name);
                         });

TEST(ShuffleKernels, TheChosenSetIsTheWidestRunnable) {
  EXPECT_EQ(&nuv::codec::shuffle_kernels(), nuv::codec::runnable_shuffle_kernels().back());
  EXPECT_EQ(nuv::codec::runnable_shuffle_kernels().front(), &nuv::codec::kPortableShuffleKernels);
}

TEST(FilterNames, TextForms) {
  EXPECT_EQ(nuv::codec::filter_name(Filter::ByteShuffle), "ByteShuffle");
  EXPECT_EQ(nuv::codec::filter_name(Filter::BitShuffle), "BitShuffle");
}

// Each row is found again by its id, wire tag and Python name, and no two rows
// share one: a writer could otherwise store a filter as another.
TEST(FilterTable, EveryKeyFindsItsOwnRow) {
  const auto table = nuv::codec::filter_table();
  ASSERT_FALSE(table.empty());
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(&nuv::codec::filter_info(row.id), &row);
    EXPECT_EQ(nuv::codec::filter_by_wire_tag(row.wire_tag), &row);
    EXPECT_EQ(nuv::codec::filter_by_python_name(row.python_name), &row);
    EXPECT_NE(row.wire_tag, 0u);
    EXPECT_NE(row.encode, nullptr);
    EXPECT_NE(row.decode, nullptr);
  }
  EXPECT_EQ(nuv::codec::filter_by_wire_tag(0), nullptr);
  EXPECT_EQ(nuv::codec::filter_by_python_name("ByteShuffle"), nullptr);
}

TEST(ByteShuffle, GroupsBytesByPosition) {
  TmpBufferPool pool;
  const Bytes in = bytes_of({0xA0, 0xA1, 0xB0, 0xB1, 0xC0, 0xC1});
  EXPECT_EQ(encode(Filter::ByteShuffle, in, dtype_of_size(2), pool),
            bytes_of({0xA0, 0xB0, 0xC0, 0xA1, 0xB1, 0xC1}));
}

TEST(BitShuffle, SingleByteElements) {
  TmpBufferPool pool;
  const Dtype u8 = Dtype::scalar(nuv::DtypeScalarKind::U8);
  EXPECT_EQ(encode(Filter::BitShuffle, bytes_of({1, 0, 0, 0, 0, 0, 0, 0}), u8, pool),
            bytes_of({1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(encode(Filter::BitShuffle, bytes_of({3, 0, 0, 0, 0, 0, 0, 0}), u8, pool),
            bytes_of({1, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(encode(Filter::BitShuffle, bytes_of({1, 2, 4, 8, 16, 32, 64, 128}), u8, pool),
            bytes_of({1, 2, 4, 8, 16, 32, 64, 128}));
  EXPECT_EQ(encode(Filter::BitShuffle, bytes_of({0xFF, 0, 0, 0, 0, 0, 0, 0x80}), u8, pool),
            bytes_of({0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x81}));
}

TEST(BitShuffle, TenFourByteElementsGiveOneBytePlanesAndACopiedTail) {
  TmpBufferPool pool;
  // Element t < 8 has only bit t of its first byte set; elements 8 and 9 are arbitrary.
  Bytes in(40, std::byte{0});
  for (int t = 0; t < 8; ++t)
    in[4 * t] = static_cast<std::byte>(1 << t);
  for (int i = 32; i < 40; ++i)
    in[i] = static_cast<std::byte>(0x30 + i);

  const Bytes out = encode(Filter::BitShuffle, in, dtype_of_size(4), pool);
  Bytes expected(40, std::byte{0});
  for (int b = 0; b < 8; ++b)
    expected[b] = static_cast<std::byte>(1 << b);
  std::copy(in.begin() + 32, in.end(), expected.begin() + 32);
  EXPECT_EQ(out, expected);
  EXPECT_EQ(decode(Filter::BitShuffle, out, dtype_of_size(4), pool), in);
}

TEST(BitShuffle, FewerThanEightElementsStayUnchanged) {
  TmpBufferPool pool;
  const Bytes in = random_bytes(7 * 3 + 2, 5);
  EXPECT_EQ(encode(Filter::BitShuffle, in, dtype_of_size(3), pool), in);
  EXPECT_EQ(decode(Filter::BitShuffle, in, dtype_of_size(3), pool), in);
}

TEST(BitShuffle, StructElementIsShuffledByItsWholeSize) {
  TmpBufferPool pool;
  std::vector<DtypeField> fields;
  fields.push_back({"a", 0, Dtype::scalar(nuv::DtypeScalarKind::U8)});
  fields.push_back({"b", 1, Dtype::scalar(nuv::DtypeScalarKind::U16)});
  const Dtype packed = Dtype::new_struct(std::move(fields), {}, 3, Alignment::of(1));
  // 16 three-byte elements: 24 planes of 2 bytes.
  const Bytes in = random_bytes(48, 11);
  const Bytes out = encode(Filter::BitShuffle, in, packed, pool);
  EXPECT_EQ(out, reference_bit_shuffle(in, 3));
  EXPECT_EQ(decode(Filter::BitShuffle, out, packed, pool), in);
}

TEST(BitShuffle, ReturnsItsTemporaryBufferToThePool) {
  TmpBufferPool pool;
  const Bytes in = random_bytes(8 * 64, 2);
  encode(Filter::BitShuffle, in, dtype_of_size(8), pool);
  decode(Filter::BitShuffle, in, dtype_of_size(8), pool);
  EXPECT_EQ(pool.free_count(16), 1u);
}

}  // namespace
