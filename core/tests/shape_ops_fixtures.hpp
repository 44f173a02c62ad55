// Helpers for the shape-operation tests: a reference model that maps every
// output position to a source position, region enumeration, and compressed
// sources.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error_fixtures.hpp"
#include "nuv/array.hpp"
#include "nuv/storage/params.hpp"
#include "storage_fixtures.hpp"

namespace nuv::test {

// Source position for an output position.
using PositionMap = std::function<DimDyn(const DimDyn&)>;

// The row-major values of a view of `source` (row-major over `source_shape`)
// whose position p shows the source at map(p).
template <class T>
std::vector<T> mapped_values(const std::vector<T>& source,
                             std::span<const std::uint64_t> source_shape,
                             std::span<const std::uint64_t> out_shape, const PositionMap& map) {
  const DimDyn strides = storage::contiguous_strides(source_shape, 1);
  std::vector<T> out;
  const std::uint64_t n = product(out_shape);
  DimDyn index;
  index.resize(out_shape.size());
  for (std::uint64_t linear = 0; linear < n; ++linear) {
    std::uint64_t rest = linear;
    for (std::size_t k = out_shape.size(); k-- > 0;) {
      index[k] = rest % out_shape[k];
      rest /= out_shape[k];
    }
    const DimDyn src = map(index);
    std::uint64_t offset = 0;
    for (std::size_t k = 0; k < src.size(); ++k) {
      EXPECT_LT(src[k], source_shape[k]) << "reference maps outside the source";
      offset += src[k] * strides[k];
    }
    out.push_back(source[offset]);
  }
  return out;
}

// Every region of a shape: each axis takes every start..end with 0 <= start <= end <= extent.
inline std::vector<RegionVec> every_region(std::span<const std::uint64_t> shape) {
  std::vector<RegionVec> out{RegionVec{}};
  for (auto extent : shape) {
    std::vector<RegionVec> next;
    for (const auto& prefix : out) {
      for (std::uint64_t s = 0; s <= extent; ++s) {
        for (std::uint64_t e = s; e <= extent; ++e) {
          RegionVec r = prefix;
          r.push_back({s, e});
          next.push_back(r);
        }
      }
    }
    out = std::move(next);
  }
  return out;
}

// The whole region plus `count` random non-empty ones.
inline std::vector<RegionVec> sample_regions(std::span<const std::uint64_t> shape, int count,
                                             unsigned seed = 7) {
  std::mt19937_64 rng(seed);
  std::vector<RegionVec> out{storage::full_region(shape)};
  for (int i = 0; i < count; ++i) {
    RegionVec r;
    for (auto extent : shape) {
      const std::uint64_t s = extent == 0 ? 0 : rng() % extent;
      const std::uint64_t e = extent == 0 ? 0 : s + 1 + rng() % (extent - s);
      r.push_back({s, e});
    }
    out.push_back(r);
  }
  return out;
}

// Reads each region from the node and compares it with the reference.
template <class T>
void expect_regions(const storage::ArrayStorage& node, const std::vector<T>& expected,
                    const std::vector<RegionVec>& regions) {
  storage::ReadContext ctx;
  const std::vector<std::byte> whole = to_bytes(expected);
  for (const auto& region : regions) {
    const auto got = read_region(node, region.span(), ctx);
    const auto want = reference_region(whole, node.shape(), sizeof(T), region.span());
    ASSERT_EQ(got, want) << "region " << storage::region_text(region.span());
  }
}

template <class T>
void expect_every_region(const storage::ArrayStorage& node, const std::vector<T>& expected) {
  ASSERT_EQ(product(node.shape()), expected.size());
  expect_regions(node, expected, every_region(node.shape()));
}

// A compressed copy of a row-major array with the given block shape.
template <class T>
ArrayStorageAny compressed_from(const std::vector<T>& values, std::span<const std::uint64_t> shape,
                                std::span<const std::uint32_t> block) {
  storage::ArrayParams params;
  params.set_block_shape(block);
  storage::ReadContext ctx;
  return Array(plain_from(values, shape)).compact_with(params, ctx).storage();
}

}  // namespace nuv::test
