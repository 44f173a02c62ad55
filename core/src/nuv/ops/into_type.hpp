// Typed view of a type-erased node: same node, element type checked once.
#pragma once

#include "nuv/element_type.hpp"
#include "nuv/storage/any.hpp"
#include "nuv/storage/read_data.hpp"

namespace nuv::ops {

template <ScalarType T>
class IntoType final : public storage::ArrayStorage {
 public:
  // Throws UnsupportedDtype "expected dtype {} but got {}" unless the node's
  // dtype is exactly T's plain dtype.
  explicit IntoType(storage::ArrayStorageAny inner)
      : inner_(std::move(inner)), dtype_(Ty<T>::dtype()) {
    if (!(inner_.dtype() == dtype_)) {
      raise(ErrorKind::UnsupportedDtype, "expected dtype {} but got {}", dtype_.text(),
            inner_.dtype().text());
    }
  }

  void read_data(storage::Region region, std::span<std::byte> out,
                 storage::ReadContext& ctx) const override {
    inner_.read_data(region, out, ctx);
  }
  std::span<const std::uint64_t> shape() const override { return inner_.shape(); }
  const Dtype& dtype() const override { return dtype_; }
  storage::ArraySpec spec() const override { return inner_.spec(); }
  storage::AxisFlags repeated_axes() const override { return inner_.repeated_axes(); }

  storage::DefaultReadData<T> read_typed(storage::Region region, storage::ReadContext& ctx) const {
    return storage::read_data_typed<T>(inner_, region, ctx);
  }
  const storage::ArrayStorageAny& inner() const { return inner_; }

  // The operand protocol of the typed nodes below (Op1, Op2, Cast, Map):
  // `visit(operand)` for each operand in order, and the same node with each
  // operand replaced by `replace(operand)`, called in that order.
  template <class Visit>
  void visit_operands(Visit&& visit) const {
    visit(inner_);
  }
  template <class Replace>
  IntoType rebuilt(Replace&& replace) const {
    return IntoType(replace(inner_));
  }

 private:
  storage::ArrayStorageAny inner_;
  Dtype dtype_;
};

}  // namespace nuv::ops

namespace nuv::ops {

// A node whose every item is computed from the items at the same position of
// its operands: a region of it reads the same region of each.
class ElementwiseNode : public storage::ArrayStorage {
 public:
  bool elementwise() const final { return true; }
};

// Type-erasing wrapper: a typed operation node X together with the dtype of
// its output, so that it can live in an ArrayStorageAny. X provides shape(),
// spec() and read_typed(region, ctx), the reader of its output items; reading
// the inputs comes first, so their region checks run before the buffer checks.
template <class X>
class IntoTypeDyn final : public ElementwiseNode {
 public:
  template <class... Args>
  explicit IntoTypeDyn(Dtype dtype, Args&&... args)
      : node_(std::forward<Args>(args)...), dtype_(std::move(dtype)) {}

  void read_data(storage::Region region, std::span<std::byte> out,
                 storage::ReadContext& ctx) const override {
    auto reader = node_.read_typed(region, ctx);
    check_item_size(reader);
    storage::check_elementwise_buffer(reader.remaining(), dtype_, out);
    std::byte* dst = out.data();
    drain(reader, 0, [&](const std::byte* items, std::size_t bytes) {
      std::memcpy(dst, items, bytes);
      dst += bytes;
    });
  }
  // Rows of the output contiguous (the last stride one item) take the items
  // as they come, so a chunk needs no buffer of its own to be laid out from.
  // The region is read whole: a materialised cell is a block of the root's
  // layout, which a compressed leaf of that layout decodes straight into the
  // typed buffer (smaller pieces would each copy out of a cached block).
  bool read_data_strided(storage::Region region, std::byte* out,
                         std::span<const std::uint64_t> out_strides,
                         storage::ReadContext& ctx) const override {
    const std::size_t n = region.size();
    if (n == 0 || out_strides[n - 1] != dtype_.itemsize()) return false;
    auto reader = node_.read_typed(region, ctx);
    check_item_size(reader);
    storage::StridedRowWriter rows(region, out, out_strides, dtype_.itemsize());
    drain(reader, 0, [&](const std::byte* items, std::size_t bytes) { rows.write(items, bytes); });
    return true;
  }
  std::span<const std::uint64_t> shape() const override { return node_.shape(); }
  const Dtype& dtype() const override { return dtype_; }
  storage::ArraySpec spec() const override { return node_.spec(); }
  std::vector<const storage::ArrayStorageAny*> operands() const override {
    std::vector<const storage::ArrayStorageAny*> all;
    node_.visit_operands([&](const storage::ArrayStorageAny& a) { all.push_back(&a); });
    return all;
  }
  std::shared_ptr<const storage::ArrayStorage> with_operands(
      std::span<const storage::ArrayStorageAny> operands) const override {
    std::size_t next = 0;
    X node = node_.rebuilt([&](const storage::ArrayStorageAny&) { return operands[next++]; });
    return std::make_shared<const IntoTypeDyn>(dtype_, std::move(node));
  }
  // A node that maps items one by one (a cast) repeats where its input does.
  storage::AxisFlags repeated_axes() const override {
    if constexpr (requires { node_.repeated_axes(); }) return node_.repeated_axes();
    return {};
  }
  const storage::ArrayStorageAny* chain_operand() const override {
    if constexpr (requires { node_.chain_operand(); }) {
      return node_.chain_operand();
    } else {
      return nullptr;
    }
  }
  std::span<const std::byte> constant_item() const override {
    if constexpr (requires { node_.constant_item(); }) {
      return node_.constant_item();
    } else {
      return {};
    }
  }

  bool computes_in_pieces() const override {
    if constexpr (requires { X::kItemsMayFail; }) return !X::kItemsMayFail;
    return true;
  }
  std::unique_ptr<storage::ItemStream> stream_items(storage::Region region,
                                                    storage::ReadContext& ctx) const override {
    if (!computes_in_pieces()) return nullptr;
    auto reader = node_.read_typed(region, ctx);
    check_item_size(reader);
    return std::make_unique<Stream<decltype(reader)>>(std::move(reader));
  }

  const X& node() const { return node_; }

 private:
  template <class Reader>
  class Stream final : public storage::ItemStream {
   public:
    explicit Stream(Reader reader) : reader_(std::move(reader)) {}
    void fill(std::byte* out, std::uint64_t count) override {
      drain(reader_, reader_.remaining() - count, [&](const std::byte* items, std::size_t bytes) {
        std::memcpy(out, items, bytes);
        out += bytes;
      });
    }

   private:
    Reader reader_;
  };

  template <class Reader>
  void check_item_size(const Reader&) const {
    if (sizeof(typename Reader::item_type) != dtype_.itemsize())
      contract_violation("reader item size != dtype size");
  }
  // Hands the items of the reader to `write` as bytes, a chunk at a time,
  // until `left` remain; the streams among its operands compute a piece at a
  // time (prepare).
  template <class Reader, class Write>
  static void drain(Reader& reader, std::uint64_t left, Write write) {
    using Item = typename Reader::item_type;
    static_assert(std::is_trivially_copyable_v<Item>);
    constexpr std::size_t N = Reader::N;
    while (reader.remaining() > left) {
      const std::uint64_t piece = std::min(storage::kStreamPieceItems, reader.remaining() - left);
      reader.prepare(piece);
      std::uint64_t taken = 0;
      for (; piece - taken >= N; taken += N) {
        const std::array<Item, N> chunk = reader.next_chunk();
        write(reinterpret_cast<const std::byte*>(chunk.data()), sizeof(chunk));
      }
      for (; taken < piece; ++taken) {
        const Item item = reader.next();
        write(reinterpret_cast<const std::byte*>(&item), sizeof(Item));
      }
    }
  }

  X node_;
  Dtype dtype_;
};

}  // namespace nuv::ops
