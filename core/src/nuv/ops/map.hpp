// The element-map node: a typed inner node whose items go through a callable
// held by value (a base's logarithm factor, clamp limits). The inner node is
// read through its own typed reader, so the two stages share one buffer.
#pragma once

#include <utility>

#include "nuv/ops/into_type.hpp"

namespace nuv::ops::map {

// Inner provides read_typed(region, ctx), shape() and spec(); F maps one of
// its items to one output item without failing.
template <class Inner, class F>
class Map {
 public:
  Map(Inner inner, F f) : inner_(std::move(inner)), f_(std::move(f)) {}

  auto read_typed(storage::Region region, storage::ReadContext& ctx) const {
    return storage::map_items(inner_.read_typed(region, ctx), f_);
  }
  std::span<const std::uint64_t> shape() const { return inner_.shape(); }
  storage::ArraySpec spec() const { return inner_.spec(); }
  template <class Visit>
  void visit_operands(Visit&& visit) const {
    inner_.visit_operands(visit);
  }
  template <class Replace>
  Map rebuilt(Replace&& replace) const {
    return Map(inner_.rebuilt(replace), f_);
  }

 private:
  Inner inner_;
  F f_;
};

}  // namespace nuv::ops::map
