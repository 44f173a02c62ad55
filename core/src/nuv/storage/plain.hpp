// Zero-copy strided view over memory owned by someone else (a NumPy array).
#pragma once

#include <memory>

#include "nuv/storage/core.hpp"

namespace nuv::storage {

class Plain final : public ArrayStorage {
 public:
  // `owner` keeps the memory alive for the view's lifetime (the Python layer
  // hands in a handle whose release is safe without the interpreter lock).
  // Throws TooManyDimensions / InvalidArgument as the checks fail.
  Plain(std::shared_ptr<const void> owner, const std::byte* data,
        std::span<const std::uint64_t> shape, std::span<const std::uint64_t> strides, Dtype dtype);

  void read_data(Region region, std::span<std::byte> out, ReadContext& ctx) const override;
  std::span<const std::uint64_t> shape() const override { return shape_.span(); }
  const Dtype& dtype() const override { return dtype_; }
  ArraySpec spec() const override { return spec_.spec(); }

  const std::byte* data() const { return data_; }
  std::span<const std::uint64_t> strides() const { return strides_.span(); }

 private:
  Dtype dtype_;
  std::shared_ptr<const void> owner_;
  ArraySpecOwned spec_;
  const std::byte* data_;
  DimDyn shape_;
  DimDyn strides_;
};

}  // namespace nuv::storage
