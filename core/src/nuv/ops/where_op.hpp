// where(condition, x, y): x's element where the condition holds, y's elsewhere,
// over three arrays of one shape; x and y of one dtype, structs included.
#pragma once

#include <cstddef>
#include <span>

#include "nuv/ops/into_type.hpp"

namespace nuv::ops::where_op {

class Where final : public storage::ArrayStorage {
 public:
  // Throws UnsupportedDtype when x and y differ in dtype, then InvalidArgument
  // when the three shapes differ.
  Where(IntoType<bool> condition, storage::ArrayStorageAny x, storage::ArrayStorageAny y);

  // Reads x straight into `out`, then overwrites the items whose condition
  // byte is 0 with y's (any other byte is true, as in NumPy).
  void read_data(storage::Region region, std::span<std::byte> out,
                 storage::ReadContext& ctx) const override;
  std::span<const std::uint64_t> shape() const override { return condition_.shape(); }
  const Dtype& dtype() const override { return x_.dtype(); }
  storage::ArraySpec spec() const override {
    return storage::elementwise_spec({x_.spec(), y_.spec(), condition_.spec()});
  }
  std::vector<const storage::ArrayStorageAny*> operands() const override {
    return {&condition_.inner(), &x_, &y_};
  }
  std::shared_ptr<const storage::ArrayStorage> with_operands(
      std::span<const storage::ArrayStorageAny> operands) const override;
  // The condition is read first, so a chain may run through it: in
  // `x = where(x > 0, x * c, y)` at every level, each level reads the one
  // below through its condition and through x, and read level by level
  // the chain loop shares those values with both instead of reading every
  // level below twice.
  const storage::ArrayStorageAny* chain_operand() const override {
    return condition_.inner().constant_item().empty() ? &condition_.inner() : nullptr;
  }

 private:
  IntoType<bool> condition_;
  storage::ArrayStorageAny x_;
  storage::ArrayStorageAny y_;
};

// Copies y's item i over out's item i wherever condition[i] is 0.
// `out` and `y` hold condition.size() items of `itemsize` bytes aligned to
// `alignment`.
void where_impl(std::span<const std::byte> condition, std::span<std::byte> out,
                std::span<const std::byte> y, std::uint16_t itemsize, std::uint16_t alignment);

// The type-erased node; throws as the constructor does, and UnsupportedDtype
// "expected dtype bool but got {}" for a condition that is not bool.
storage::ArrayStorageAny make_where(storage::ArrayStorageAny condition, storage::ArrayStorageAny x,
                                    storage::ArrayStorageAny y);

}  // namespace nuv::ops::where_op
