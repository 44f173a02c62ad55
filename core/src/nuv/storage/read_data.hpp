// Typed reads: a region of a node handed out as a stream of items of T, in
// chunks of 128 bytes of items and then one by one.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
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

// Steps a row-major odometer over `extents` on by one position, keeping `at`
// (an address or an offset) at sum(index_k * steps_k) past where it began.
template <class At>
void step_odometer(DimDyn& index, std::span<const std::uint64_t> extents,
                   std::span<const std::uint64_t> steps, At& at) {
  std::size_t k = extents.size();
  while (k-- > 0) {
    at += steps[k];
    if (++index[k] < extents[k]) return;
    at -= steps[k] * extents[k];
    index[k] = 0;
  }
}

// How the items of a region, row-major, walk a smaller box that holds each
// distinct value once (a broadcast read along its repeated axes at one
// position only): the region's axes longer than one, merged where they can
// be, outermost first, each with its step in items through the box (0 along
// repeated axes). The last is the run an inner loop takes; its step is 0 or 1.
struct RepeatWalk {
  DimDyn extents;
  DimDyn steps;
};

// A read of `region` of a node with repeated axes: the region cut to one
// position along each repeated axis it spans, the box that read fills, and
// how the region's items walk it.
struct RepeatedRead {
  RegionVec distinct;
  std::uint64_t distinct_items;
  RepeatWalk walk;
};

// Nothing where the node repeats along no axis the region spans more than
// one position of, or the region is empty; the node's own region checks
// come first.
std::optional<RepeatedRead> repeated_read(const ArrayStorage& node, Region region);

// Items that a read takes where they lie in memory: the region's first, and
// how its items, row-major, walk memory from there.
struct InMemory {
  const std::byte* first;
  RepeatWalk walk;
};

// Where `region` of `node` lies in memory (an array in memory or values the
// running job holds, seen directly or through views that only move or repeat
// their positions) along runs of items in order, so that an operand is read
// without a copy; nothing otherwise (a transposed or flipped run), and for an
// empty or bad region.
std::optional<InMemory> items_in_memory(const ArrayStorage& node, Region region, ReadContext& ctx);

// The items a stream computes at a time (4 KiB of f32, 8 KiB of f64): the
// pieces of every step of a tree stay in the processor's first-level cache.
// A multiple of every reader's chunk.
inline constexpr std::uint64_t kStreamPieceItems = 1024;
// A smaller region stays in the caches step after step anyway: its tree is
// computed a step at a time, over values read as each step needs them.
inline constexpr std::uint64_t kLeastStreamedBytes = 64 << 10;

// Reader over a pooled buffer holding the whole region, or only its one
// item when every element is the same, or each distinct value once with the
// walk that repeats them, or a piece of a stream at a time.
template <class T>
class DefaultReadData {
 public:
  using item_type = T;
  static constexpr std::size_t N = chunk_items<T>;
  static_assert(kStreamPieceItems % N == 0);

  DefaultReadData(codec::TmpBuf buffer, std::uint64_t count, bool repeated = false)
      : buffer_(std::move(buffer)),
        data_(buffer_.data()),
        count_(count),
        limit_(count),
        repeated_(repeated) {}
  // `piece` holds kStreamPieceItems items.
  DefaultReadData(codec::TmpBuf piece, std::unique_ptr<ItemStream> stream, std::uint64_t count)
      : buffer_(std::move(piece)),
        data_(buffer_.data()),
        count_(count),
        limit_(0),
        stream_(std::move(stream)) {}
  // Items walked as `walk` says: in `buffer`, or read where they lie
  // (`items`, which outlives the reader; `buffer` empty).
  DefaultReadData(codec::TmpBuf buffer, const std::byte* items, std::uint64_t count,
                  const RepeatWalk& walk)
      : buffer_(std::move(buffer)),
        data_(items != nullptr ? items : buffer_.data()),
        count_(count),
        limit_(count),
        walks_(true) {
    const std::size_t inner = walk.extents.size() - 1;
    outer_extents_ = DimDyn(walk.extents.span().first(inner));
    outer_steps_ = DimDyn(walk.steps.span().first(inner));
    index_.resize(inner);
    run_ = walk.extents[inner];
    run_step_ = walk.steps[inner];
    run_left_ = run_;
  }

  std::uint64_t remaining() const { return count_ - offset_; }
  // Readies the next `count` items (at most kStreamPieceItems), once those
  // readied before are taken: a stream computes them. Outside the loops over
  // chunks, which then call nothing that returns.
  [[gnu::always_inline]] void prepare(std::uint64_t count) {
    if (stream_) [[unlikely]]
      next_piece(count);
  }
  // The readers of a tree are always inlined into one another and into the
  // loop that drains them, where the items stay in registers.
  [[gnu::always_inline]] std::array<T, N> next_chunk() { return next_items<N>(); }
  // The next M items at once: one check, then a straight loop.
  template <std::size_t M>
  [[gnu::always_inline]] std::array<T, M> next_items() {
    if (offset_ + M > limit_) contract_violation("assertion failed: offset + N <= len");
    std::array<T, M> items;
    if (repeated_) {
      items.fill(load_item<T>(data_));
    } else if (!walks_) {
      const std::byte* p = data_ + (offset_ - piece_start_) * sizeof(T);
      for (std::size_t i = 0; i < M; ++i)
        items[i] = load_item<T>(p + i * sizeof(T));
    } else if (run_left_ >= M) {
      // Mostly the chunk lies in one run: one value, or a stretch of the box.
      const std::byte* p = item_at(at_);
      if (run_step_ == 0) {
        items.fill(load_item<T>(p));
      } else {
        for (std::size_t i = 0; i < M; ++i)
          items[i] = load_item<T>(p + i * sizeof(T));
        at_ += M;
      }
      run_left_ -= M;
    } else {
      walk_items(items.data(), M);
    }
    offset_ += M;
    return items;
  }
  T next() {
    if (offset_ >= limit_) contract_violation("assertion failed: offset < len");
    ++offset_;
    if (!walks_) {
      return load_item<T>(data_ + (repeated_ ? 0 : offset_ - 1 - piece_start_) * sizeof(T));
    }
    return next_walked();
  }

 private:
  [[gnu::noinline]] void next_piece(std::uint64_t count) {
    if (offset_ != limit_ || count > kStreamPieceItems || count > count_ - offset_)
      contract_violation("assertion failed: a piece readied past the last or the region");
    piece_start_ = offset_;
    limit_ = offset_ + count;
    stream_->fill(buffer_.data(), count);
  }
  const std::byte* item_at(std::uint64_t position) { return data_ + position * sizeof(T); }
  // The slow paths stay out of the chunk loops the reader is inlined into.
  [[gnu::noinline]] T next_walked() {
    if (run_left_ == 0) next_run();
    const T item = load_item<T>(item_at(at_));
    at_ += run_step_;
    --run_left_;
    return item;
  }
  [[gnu::noinline]] void walk_items(T* items, std::uint64_t count) {
    for (std::uint64_t i = 0; i < count;) {
      if (run_left_ == 0) next_run();
      const std::uint64_t take = std::min(count - i, run_left_);
      const std::byte* p = item_at(at_);
      if (run_step_ == 0) {
        std::fill_n(items + i, take, load_item<T>(p));
      } else {
        for (std::uint64_t j = 0; j < take; ++j)
          items[i + j] = load_item<T>(p + j * sizeof(T));
        at_ += take;
      }
      i += take;
      run_left_ -= take;
    }
  }
  // The run after the current one: the outer axes step on (wrapping offsets
  // that return into the box).
  [[gnu::noinline]] void next_run() {
    step_odometer(index_, outer_extents_.span(), outer_steps_.span(), run_start_);
    at_ = run_start_;
    run_left_ = run_;
  }

  codec::TmpBuf buffer_;
  const std::byte* data_;
  std::uint64_t count_;
  // Items up to here lie in the buffer, from the one at piece_start_ on.
  std::uint64_t limit_;
  std::uint64_t piece_start_ = 0;
  bool repeated_ = false;
  std::uint64_t offset_ = 0;
  // The walk of a box of distinct values.
  bool walks_ = false;
  DimDyn outer_extents_, outer_steps_, index_;
  std::uint64_t run_ = 0, run_step_ = 0, run_left_ = 0;
  std::uint64_t run_start_ = 0, at_ = 0;
  std::unique_ptr<ItemStream> stream_;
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
  const std::uint64_t count = *bytes / sizeof(T);
  if (std::optional<codec::TmpBuf> values = ctx.take_handed(node, *bytes))
    return DefaultReadData<T>(std::move(*values), count);
  // A constant (a Python number beside an array) is never spread into a buffer.
  if (const auto item = node.constant_item(); item.size() == sizeof(T)) {
    check_region(region, node.shape());
    codec::TmpBuf one = ctx.pool().get(sizeof(T), alignof(T));
    std::memcpy(one.data(), item.data(), sizeof(T));
    return DefaultReadData<T>(std::move(one), count, true);
  }
  // Values in memory are read where they lie.
  if (const std::optional<InMemory> in = items_in_memory(node, region, ctx))
    return DefaultReadData<T>(ctx.pool().get(0, alignof(T)), in->first, count, in->walk);
  // Nor is a broadcast spread: each of its values is read once.
  if (const std::optional<RepeatedRead> read = repeated_read(node, region)) {
    codec::TmpBuf distinct = ctx.pool().get(read->distinct_items * sizeof(T), alignof(T));
    node.read_data(read->distinct.span(), distinct.span(), ctx);
    return DefaultReadData<T>(std::move(distinct), nullptr, count, read->walk);
  }
  if (std::unique_ptr<ItemStream> stream = node.stream_items(region, ctx)) {
    codec::TmpBuf piece = ctx.pool().get(kStreamPieceItems * sizeof(T), alignof(T));
    return DefaultReadData<T>(std::move(piece), std::move(stream), count);
  }
  codec::TmpBuf buffer = ctx.pool().get(*bytes, alignof(T));
  node.read_data(region, buffer.span(), ctx);
  return DefaultReadData<T>(std::move(buffer), count);
}

// f(item) for every item of a reader.
template <class R, class F>
class Map {
 public:
  using item_type = std::invoke_result_t<F, typename R::item_type>;
  static constexpr std::size_t N = chunk_items<item_type>;

  Map(R reader, F f) : reader_(std::move(reader)), f_(std::move(f)) {}
  std::uint64_t remaining() const { return reader_.remaining(); }
  [[gnu::always_inline]] void prepare(std::uint64_t count) { reader_.prepare(count); }
  [[gnu::always_inline]] std::array<item_type, N> next_chunk() { return next_items<N>(); }
  template <std::size_t M>
  [[gnu::always_inline]] std::array<item_type, M> next_items() {
    const auto in = reader_.template next_items<M>();
    // A kernel may convert a whole chunk at once. One return of one local,
    // as in op2's ZipWith.
    std::array<item_type, M> out;
    if constexpr (requires { f_.on_chunk(in, out); }) {
      f_.on_chunk(in, out);
    } else {
      for (std::size_t i = 0; i < M; ++i)
        out[i] = f_(in[i]);
    }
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
    write_across_rows(items, bytes);
  }

 private:
  // Out of line, so that write() stays small enough to be inlined.
  void write_across_rows(const std::byte* items, std::uint64_t bytes);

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
