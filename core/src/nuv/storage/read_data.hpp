// Typed reads: a region of a node handed out as a stream of items of T, in
// chunks of 128 bytes of items and then one by one.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>
#include <utility>

#include "nuv/element_type.hpp"
#include "nuv/storage/core.hpp"

namespace nuv::storage {

template <class T>
inline constexpr std::size_t chunk_items = 128 / sizeof(T);

// Loads one item from possibly unaligned bytes; a bool is any non-zero byte,
// so a stray byte value never becomes an invalid bool.
template <class T>
T load_item(const std::byte* p) {
  if constexpr (std::is_same_v<T, bool>) {
    return *p != std::byte{0};
  } else {
    T value;
    std::memcpy(&value, p, sizeof(T));
    return value;
  }
}

// Reader over a pooled buffer holding the whole region, or only its one
// item when every element is the same.
template <class T>
class DefaultReadData {
 public:
  using item_type = T;
  static constexpr std::size_t N = chunk_items<T>;

  DefaultReadData(codec::TmpBuf buffer, std::uint64_t count, bool repeated = false)
      : buffer_(std::move(buffer)), count_(count), repeated_(repeated) {}

  std::uint64_t remaining() const { return count_ - offset_; }
  std::array<T, N> next_chunk() { return next_items<N>(); }
  // The next M items at once: one check, then a straight loop.
  template <std::size_t M>
  std::array<T, M> next_items() {
    if (offset_ + M > count_) contract_violation("assertion failed: offset + N <= len");
    std::array<T, M> items;
    if (repeated_) {
      items.fill(load_item<T>(buffer_.data()));
    } else {
      const std::byte* p = buffer_.data() + offset_ * sizeof(T);
      for (std::size_t i = 0; i < M; ++i)
        items[i] = load_item<T>(p + i * sizeof(T));
    }
    offset_ += M;
    return items;
  }
  T next() {
    if (offset_ >= count_) contract_violation("assertion failed: offset < len");
    const std::uint64_t at = repeated_ ? 0 : offset_;
    ++offset_;
    return load_item<T>(buffer_.data() + at * sizeof(T));
  }

 private:
  codec::TmpBuf buffer_;
  std::uint64_t count_;
  bool repeated_;
  std::uint64_t offset_ = 0;
};

// Reads the region in full into a pooled buffer and hands it out as items of T.
template <ScalarType T>
DefaultReadData<T> read_data_typed(const ArrayStorage& node, Region region, ReadContext& ctx) {
  const auto bytes = region_bytes(region, sizeof(T));
  if (!bytes) {
    // A backward range or a count past 64 bits gives no buffer to read into:
    // the node's own refusal of the region comes first.
    check_region(region, node.shape());
    throw Error(ErrorKind::InvalidArgument, "typed read size overflows 64 bits");
  }
  // A constant (a Python number beside an array) is never spread into a buffer.
  if (const auto item = node.constant_item(); item.size() == sizeof(T)) {
    check_region(region, node.shape());
    codec::TmpBuf one = ctx.pool().get(sizeof(T), alignof(T));
    std::memcpy(one.data(), item.data(), sizeof(T));
    return DefaultReadData<T>(std::move(one), *bytes / sizeof(T), true);
  }
  codec::TmpBuf buffer = ctx.pool().get(*bytes, alignof(T));
  node.read_data(region, buffer.span(), ctx);
  return DefaultReadData<T>(std::move(buffer), *bytes / sizeof(T));
}

// f(item) for every item of a reader.
template <class R, class F>
class Map {
 public:
  using item_type = std::invoke_result_t<F, typename R::item_type>;
  static constexpr std::size_t N = chunk_items<item_type>;

  Map(R reader, F f) : reader_(std::move(reader)), f_(std::move(f)) {}
  std::uint64_t remaining() const { return reader_.remaining(); }
  std::array<item_type, N> next_chunk() { return next_items<N>(); }
  template <std::size_t M>
  std::array<item_type, M> next_items() {
    const auto in = reader_.template next_items<M>();
    std::array<item_type, M> out;
    for (std::size_t i = 0; i < M; ++i)
      out[i] = f_(in[i]);
    return out;
  }
  item_type next() { return f_(reader_.next()); }

 private:
  R reader_;
  F f_;
};

// Items in row-major order of a region, written into an output whose rows
// (the last axis) are contiguous and lie anywhere the strides put them.
class StridedRowWriter {
 public:
  StridedRowWriter(Region region, std::byte* out, std::span<const std::uint64_t> strides,
                   std::size_t itemsize)
      : strides_(strides.first(region.size() - 1)),
        row_bytes_(region.back().len() * itemsize),
        row_(out),
        at_(out),
        left_(row_bytes_) {
    for (std::size_t k = 0; k + 1 < region.size(); ++k)
      extents_.push_back(region[k].len());
    index_.resize(extents_.size());
  }

  // Whole items, no more than the region holds.
  void write(const std::byte* items, std::uint64_t bytes) {
    // Inlined with a constant size, the common case is one fixed-size copy.
    if (bytes <= left_) {
      std::memcpy(at_, items, bytes);
      at_ += bytes;
      left_ -= bytes;
      return;
    }
    while (bytes > 0) {
      if (left_ == 0) next_row();
      const std::uint64_t take = std::min(bytes, left_);
      std::memcpy(at_, items, take);
      at_ += take;
      items += take;
      left_ -= take;
      bytes -= take;
    }
  }

 private:
  void next_row() {
    std::size_t k = extents_.size();
    while (k-- > 0) {
      row_ += strides_[k];
      if (++index_[k] < extents_[k]) break;
      row_ -= strides_[k] * extents_[k];
      index_[k] = 0;
    }
    at_ = row_;
    left_ = row_bytes_;
  }

  std::span<const std::uint64_t> strides_;
  DimDyn extents_;
  DimDyn index_;
  std::uint64_t row_bytes_;
  std::byte* row_;
  std::byte* at_;
  std::uint64_t left_;
};

template <class R, class F>
Map<R, F> map_items(R reader, F f) {
  return Map<R, F>(std::move(reader), std::move(f));
}

}  // namespace nuv::storage
