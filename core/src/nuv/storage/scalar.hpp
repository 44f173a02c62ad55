// Constant storage: one value over a shape, filled into every read.
#pragma once

#include <array>
#include <cstring>

#include "nuv/element_type.hpp"
#include "nuv/storage/any.hpp"

namespace nuv::storage {

class Scalar final : public ArrayStorage {
 public:
  // The value's bytes (little-endian, item size of the plain dtype of `kind`).
  Scalar(DtypeScalarKind kind, std::span<const std::byte> value,
         std::span<const std::uint64_t> shape);

  template <ScalarType T>
  static ArrayStorageAny make(T value, std::span<const std::uint64_t> shape) {
    std::array<std::byte, sizeof(T)> bytes;
    std::memcpy(bytes.data(), &value, sizeof(T));
    return make_any<Scalar>(ScalarTraits<T>::kind, std::span<const std::byte>(bytes), shape);
  }

  void read_data(Region region, std::span<std::byte> out, ReadContext& ctx) const override;
  std::span<const std::uint64_t> shape() const override { return shape_.span(); }
  const Dtype& dtype() const override { return dtype_; }
  ArraySpec spec() const override { return spec_.spec(); }
  std::span<const std::byte> constant_item() const override { return value(); }
  // One value along every axis: a cast of it converts that one value.
  AxisFlags repeated_axes() const override {
    AxisFlags all;
    all.resize(shape_.size(), true);
    return all;
  }

  std::span<const std::byte> value() const { return {value_.data(), dtype_.itemsize()}; }

 private:
  Dtype dtype_;
  DimDyn shape_;
  ArraySpecOwned spec_;
  std::array<std::byte, 16> value_{};
};

}  // namespace nuv::storage
