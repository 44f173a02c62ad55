// dtype_sub_field: a lazy view of one named field of a struct-typed array.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "nuv/storage/any.hpp"

namespace nuv::ops::sub_dtype {

class SubDtype final : public storage::ArrayStorage {
 public:
  // Throws UnsupportedDtype for an input dtype with an inner shape, a
  // non-struct input, or a struct without a field named exactly `field`.
  SubDtype(storage::ArrayStorageAny input, std::string_view field);

  // Reads the region of the input into a pooled buffer and gathers the
  // field's bytes of every element into `out`; an empty region reads nothing.
  void read_data(storage::Region region, std::span<std::byte> out,
                 storage::ReadContext& ctx) const override;
  std::span<const std::uint64_t> shape() const override { return input_.shape(); }
  const Dtype& dtype() const override { return field_dtype_; }
  storage::ArraySpec spec() const override { return input_.spec(); }

 private:
  storage::ArrayStorageAny input_;
  Dtype field_dtype_;
  std::uint16_t offset_;
};

storage::ArrayStorageAny make_sub_dtype(storage::ArrayStorageAny input, std::string_view field);

}  // namespace nuv::ops::sub_dtype
