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
