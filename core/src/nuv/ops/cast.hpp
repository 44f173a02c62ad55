// Lazy element-type casts: the cast node over a typed view of its source, and
// the table that says which pairs of scalar kinds have one.
#pragma once

#include <array>
#include <cstring>
#include <optional>
#include <span>

#include "nuv/ops/cast_kernel.hpp"
#include "nuv/ops/into_type.hpp"

namespace nuv::ops::cast {

// Every real kind converts to every kind; complex kinds only to complex and bool.
template <ScalarType S, ScalarType T>
inline constexpr bool castable_v = !is_complex_v<S> || is_complex_v<T> || std::same_as<T, bool>;

bool castable(DtypeScalarKind source, DtypeScalarKind target);

// Shows the source's items converted to T: same shape and block layout, no state.
template <ScalarType S, ScalarType T>
requires castable_v<S, T>
class Cast {
 public:
  explicit Cast(IntoType<S> input) : input_(std::move(input)) {
    // A constant cast (a Python float beside a float32 array) is a constant
    // too: nothing spreads it into a buffer, and a chain goes on past it.
    if (const auto item = input_.inner().constant_item(); item.size() == sizeof(S)) {
      const T value = CastKernel<T>{}(storage::load_item<S>(item.data()));
      std::memcpy(constant_.data(), &value, sizeof(T));
      constant_size_ = sizeof(T);
    }
  }

  auto read_typed(storage::Region region, storage::ReadContext& ctx) const {
    return storage::map_items(input_.read_typed(region, ctx), CastKernel<T>{});
  }
  std::span<const std::uint64_t> shape() const { return input_.shape(); }
  storage::ArraySpec spec() const { return input_.spec(); }
  template <class Visit>
  void visit_operands(Visit&& visit) const {
    input_.visit_operands(visit);
  }
  template <class Replace>
  Cast rebuilt(Replace&& replace) const {
    return Cast(input_.rebuilt(replace));
  }

  storage::AxisFlags repeated_axes() const { return input_.repeated_axes(); }
  const storage::ArrayStorageAny* chain_operand() const { return &input_.inner(); }
  std::span<const std::byte> constant_item() const {
    return std::span<const std::byte>(constant_.data(), constant_size_);
  }

 private:
  IntoType<S> input_;
  alignas(T) std::array<std::byte, sizeof(T)> constant_{};
  std::size_t constant_size_ = 0;
};

// The source as `target`: the source itself when its dtype already is
// `target` (equal by value, structs and inner shapes included); a new cast node
// when both are plain scalars of a castable pair; nothing otherwise. Reads no
// element.
std::optional<storage::ArrayStorageAny> cast_to(storage::ArrayStorageAny source,
                                                const Dtype& target);

}  // namespace nuv::ops::cast
