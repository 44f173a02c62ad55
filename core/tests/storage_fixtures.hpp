// Shared helpers for the storage tests: plain views over test vectors, a
// counting (and optionally failing) node, a recording block sink, and
// reference reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <optional>
#include <vector>

#include "nuv/codec/zstd.hpp"
#include "nuv/element_type.hpp"
#include "nuv/shape/iter/nd.hpp"
#include "nuv/storage/any.hpp"
#include "nuv/storage/block.hpp"
#include "nuv/storage/plain.hpp"
#include "nuv/util/aligned_vec.hpp"
#include "nuv/util/checked.hpp"

namespace nuv::test {

using storage::ArrayStorageAny;
using storage::IndexRange;
using storage::Region;
using storage::RegionVec;

// A zeroed, 128-byte aligned buffer of exactly n bytes (optionally starting
// `misalign` bytes past an aligned address).
class TestBuffer {
 public:
  explicit TestBuffer(std::uint64_t n, std::uint64_t misalign = 0) : misalign_(misalign), n_(n) {
    bytes_.resize_uninit(n + misalign);
    if (n + misalign != 0) std::memset(bytes_.data(), 0, n + misalign);
  }
  std::span<std::byte> span() { return {bytes_.data() + misalign_, static_cast<std::size_t>(n_)}; }
  std::byte* data() { return bytes_.data() + misalign_; }
  template <class T>
  std::vector<T> as() const {
    std::vector<T> out(n_ / sizeof(T));
    if (n_ != 0) std::memcpy(out.data(), bytes_.data() + misalign_, out.size() * sizeof(T));
    return out;
  }
  std::vector<std::byte> bytes() const {
    return {bytes_.data() + misalign_, bytes_.data() + misalign_ + n_};
  }

 private:
  AlignedBytes bytes_{128};
  std::uint64_t misalign_;
  std::uint64_t n_;
};

// Raw bytes held by a shared owner, so a view over them stays valid as long
// as any node does.
struct OwnedBytes {
  AlignedBytes bytes{128};
};

// A C-contiguous plain view over a copy of `values` reinterpreted as `dtype`.
template <class T>
ArrayStorageAny plain_from(const std::vector<T>& values, std::span<const std::uint64_t> shape,
                           Dtype dtype) {
  auto owner = std::make_shared<OwnedBytes>();
  const std::uint64_t n = values.size() * sizeof(T);
  owner->bytes.resize_uninit(n);
  if (n != 0) std::memcpy(owner->bytes.data(), values.data(), n);
  const DimDyn strides = storage::contiguous_strides(shape, dtype.itemsize());
  const std::byte* data = owner->bytes.data();
  return storage::make_any<storage::Plain>(std::move(owner), data, shape, strides.span(),
                                           std::move(dtype));
}

template <class T>
ArrayStorageAny plain_from(const std::vector<T>& values, std::span<const std::uint64_t> shape) {
  return plain_from(values, shape, Dtype::scalar(ScalarTraits<T>::kind));
}

inline std::uint64_t product(std::span<const std::uint64_t> shape) {
  return std::accumulate(shape.begin(), shape.end(), std::uint64_t{1},
                         std::multiplies<std::uint64_t>());
}

// 1, 2, 3, ... laid out row-major over the shape.
template <class T>
std::vector<T> iota_values(std::span<const std::uint64_t> shape) {
  std::vector<T> values(product(shape));
  for (std::size_t i = 0; i < values.size(); ++i)
    values[i] = static_cast<T>(i + 1);
  return values;
}

// The node's own read of a region.
inline std::vector<std::byte> read_region(const storage::ArrayStorage& node, Region region,
                                          storage::ReadContext& ctx) {
  std::uint64_t n = node.dtype().itemsize();
  for (auto r : region)
    n *= r.len();
  TestBuffer out(n);
  node.read_data(region, out.span(), ctx);
  return out.bytes();
}

// The node's own read, one element at a time: a read that moves no runs and
// plans nothing.
inline std::vector<std::byte> element_by_element(const storage::ArrayStorage& node, Region region) {
  storage::ReadContext ctx;
  std::vector<std::byte> out;
  DimDyn begin, end;
  for (auto r : region) {
    begin.push_back(r.start);
    end.push_back(r.end);
  }
  NdIter it(begin.span(), end.span());
  RegionVec one;
  one.resize(region.size());
  while (it.next()) {
    for (std::size_t k = 0; k < region.size(); ++k)
      one[k] = {it.index()[k], it.index()[k] + 1};
    const auto item = read_region(node, one.span(), ctx);
    out.insert(out.end(), item.begin(), item.end());
  }
  return out;
}

inline std::vector<std::byte> read_all(const storage::ArrayStorage& node,
                                       storage::ReadContext& ctx) {
  const RegionVec region = storage::full_region(node.shape());
  return read_region(node, region.span(), ctx);
}

// The region's bytes cut out of a row-major reference of the whole array.
inline std::vector<std::byte> reference_region(const std::vector<std::byte>& whole,
                                               std::span<const std::uint64_t> shape,
                                               std::uint64_t itemsize, Region region) {
  const DimDyn strides = storage::contiguous_strides(shape, itemsize);
  std::vector<std::byte> out;
  DimDyn index;
  for (auto r : region) {
    if (r.len() == 0) return out;
    index.push_back(r.start);
  }
  for (;;) {
    std::uint64_t offset = 0;
    for (std::size_t k = 0; k < index.size(); ++k)
      offset += index[k] * strides[k];
    out.insert(out.end(), whole.begin() + offset, whole.begin() + offset + itemsize);
    std::size_t k = index.size();
    while (k > 0 && ++index[k - 1] == region[k - 1].end) {
      index[k - 1] = region[k - 1].start;
      --k;
    }
    if (k == 0) return out;
  }
}

// Wraps a node, recording every read_data region; can fail a chosen call and
// can lend a spec of its own (to pin read_size and block shape in tests).
class CountingNode final : public storage::ArrayStorage {
 public:
  explicit CountingNode(ArrayStorageAny inner,
                        std::optional<storage::ArraySpecOwned> spec = std::nullopt,
                        std::optional<std::size_t> fail_at = std::nullopt)
      : inner_(std::move(inner)), spec_(std::move(spec)), fail_at_(fail_at) {}

  void read_data(Region region, std::span<std::byte> out,
                 storage::ReadContext& ctx) const override {
    calls_->push_back(RegionVec(region));
    if (fail_at_ && calls_->size() == *fail_at_ + 1) {
      throw Error(ErrorKind::InvalidArgument, "injected failure");
    }
    inner_.read_data(region, out, ctx);
  }
  std::span<const std::uint64_t> shape() const override { return inner_.shape(); }
  const Dtype& dtype() const override { return inner_.dtype(); }
  storage::ArraySpec spec() const override { return spec_ ? spec_->spec() : inner_.spec(); }

  // Shared so a copy kept by the test sees the calls of the wrapped node.
  std::shared_ptr<std::vector<RegionVec>> calls() const { return calls_; }

 private:
  ArrayStorageAny inner_;
  std::optional<storage::ArraySpecOwned> spec_;
  std::optional<std::size_t> fail_at_;
  std::shared_ptr<std::vector<RegionVec>> calls_ = std::make_shared<std::vector<RegionVec>>();
};

inline storage::ArraySpecOwned make_spec(std::span<const std::uint32_t> block_shape,
                                         std::uint64_t read_size) {
  storage::BlockLayout layout;
  layout.block_shape = BlockShape(block_shape);
  layout.block_shape_tag.resize(block_shape.size(), storage::BlockShapeTag::Fixed);
  return storage::ArraySpecOwned(storage::CodecSpec{1, read_size, {}}, layout);
}

// Records the blocks a compaction hands over, in order.
class RecordingSink final : public storage::BlockTableBuilder {
 public:
  struct Written {
    std::uint64_t index;
    std::vector<std::byte> bytes;
  };
  void write_block(std::uint64_t index, std::span<const std::byte> encoded) override {
    written.push_back({index, {encoded.begin(), encoded.end()}});
  }
  std::vector<Written> written;
};

// Cuts a row-major array into blocks by hand (zero padding at the edges),
// encodes each on its own and builds a table in block-number order. Blocks in
// `poisoned` get a location past the end of the data.
inline storage::BlockTable manual_table(const std::vector<std::byte>& whole,
                                        std::span<const std::uint64_t> shape,
                                        std::span<const std::uint32_t> block, const Dtype& dtype,
                                        const codec::FilterList& filters,
                                        const std::vector<std::uint64_t>& poisoned = {}) {
  const std::size_t n = shape.size();
  const std::uint64_t itemsize = dtype.itemsize();
  DimDyn grid, block_extents;
  for (std::size_t k = 0; k < n; ++k) {
    grid.push_back(ceil_div(shape[k], block[k]));
    block_extents.push_back(block[k]);
  }
  const std::uint64_t nblocks = product(grid.span());
  const std::uint64_t block_elems = product(block_extents.span());
  const DimDyn strides = storage::contiguous_strides(shape, itemsize);
  codec::EncoderParams params;
  params.set_filters(filters.span());
  codec::Encoder encoder(params, dtype);
  storage::OwnedBlockTableBuilder builder(nblocks, static_cast<std::uint32_t>(block_elems), dtype,
                                          filters);
  std::vector<std::byte> raw(block_elems * itemsize);
  std::vector<std::byte> encoded(codec::Encoder::encode_bound(raw.size()));
  for (std::uint64_t b = 0; b < nblocks; ++b) {
    std::fill(raw.begin(), raw.end(), std::byte{0});
    for (std::uint64_t cell = 0; cell < block_elems; ++cell) {
      std::uint64_t rest_b = b, rest_c = cell, offset = 0;
      bool inside = true;
      for (std::size_t k = n; k-- > 0;) {
        const std::uint64_t pos = (rest_b % grid[k]) * block[k] + rest_c % block[k];
        rest_b /= grid[k];
        rest_c /= block[k];
        inside = inside && pos < shape[k];
        offset += pos * strides[k];
      }
      if (inside) {
        std::memcpy(raw.data() + cell * itemsize, whole.data() + offset, itemsize);
      }
    }
    const std::uint64_t len = encoder.encode(raw, encoded);
    builder.write_block(b, std::span(encoded).first(len));
  }
  storage::BlockTable table = std::move(builder).finalize();
  if (poisoned.empty()) return table;
  auto locations = std::make_shared<std::vector<storage::BlockLocationPair>>(
      table.locations().begin(), table.locations().end());
  for (auto b : poisoned)
    (*locations)[b / 2].offset[b % 2] = table.data().size() + 1;
  auto owner =
      std::make_shared<std::pair<storage::BlockTable, decltype(locations)>>(table, locations);
  return storage::BlockTable(owner, table.data(), *locations, table.nblocks(), table.block_size(),
                             table.dtype(), table.filters());
}

inline std::vector<std::byte> to_bytes(const auto& values) {
  const auto* p = reinterpret_cast<const std::byte*>(values.data());
  return {p, p + values.size() * sizeof(values[0])};
}

}  // namespace nuv::test
