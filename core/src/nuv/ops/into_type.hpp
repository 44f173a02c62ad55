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

  storage::DefaultReadData<T> read_typed(storage::Region region, storage::ReadContext& ctx) const {
    return storage::read_data_typed<T>(inner_, region, ctx);
  }
  const storage::ArrayStorageAny& inner() const { return inner_; }

 private:
  storage::ArrayStorageAny inner_;
  Dtype dtype_;
};

}  // namespace nuv::ops

namespace nuv::ops {

// Type-erasing wrapper: a typed operation node X together with the dtype of
// its output, so that it can live in an ArrayStorageAny. X provides shape(),
// spec() and read_typed(region, ctx), the reader of its output items; reading
// the inputs comes first, so their region checks run before the buffer checks.
template <class X>
class IntoTypeDyn final : public storage::ArrayStorage {
 public:
  template <class... Args>
  explicit IntoTypeDyn(Dtype dtype, Args&&... args)
      : node_(std::forward<Args>(args)...), dtype_(std::move(dtype)) {}

  void read_data(storage::Region region, std::span<std::byte> out,
                 storage::ReadContext& ctx) const override {
    auto reader = node_.read_typed(region, ctx);
    using Item = typename decltype(reader)::item_type;
    static_assert(std::is_trivially_copyable_v<Item>);
    constexpr std::size_t N = decltype(reader)::N;
    const std::uint64_t nitems = reader.remaining();
    if (sizeof(Item) != dtype_.itemsize()) contract_violation("reader item size != dtype size");
    storage::check_elementwise_buffer(nitems, dtype_, out);
    std::byte* dst = out.data();
    while (reader.remaining() >= N) {
      const std::array<Item, N> chunk = reader.next_chunk();
      std::memcpy(dst, chunk.data(), sizeof(chunk));
      dst += sizeof(chunk);
    }
    while (reader.remaining() > 0) {
      const Item item = reader.next();
      std::memcpy(dst, &item, sizeof(Item));
      dst += sizeof(Item);
    }
  }
  std::span<const std::uint64_t> shape() const override { return node_.shape(); }
  const Dtype& dtype() const override { return dtype_; }
  storage::ArraySpec spec() const override { return node_.spec(); }

  const X& node() const { return node_; }

 private:
  X node_;
  Dtype dtype_;
};

}  // namespace nuv::ops
