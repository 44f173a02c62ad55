// Shape construction, the dimension-count check and shape text.
#include "nuv/shape/dimension.hpp"

#include <fmt/ranges.h>

namespace nuv {

// Turns extents into an inline shape and formats shapes as text; a count above NDIM_MAX is a
// contract violation in make_dim but a TooManyDimensions error in check_ndim, which therefore has
// to run first on outside shapes.
DimDyn make_dim(std::span<const std::uint64_t> extents) {
  if (extents.size() > NDIM_MAX) {
    contract_violation(fmt::format("cannot create DimDyn with ndim {}: exceeds NDIM_MAX ({})",
                                   extents.size(), NDIM_MAX));
  }
  return DimDyn(extents);
}

void check_ndim(std::size_t ndim) {
  if (ndim > NDIM_MAX) {
    raise(ErrorKind::TooManyDimensions, "Too many dimensions: {} (max={})", ndim, NDIM_MAX);
  }
}

std::string shape_text(std::span<const std::uint64_t> shape) {
  return debug_list(shape);
}

std::string shape_tuple_text(std::span<const std::uint64_t> shape) {
  // Python reads "(4)" as a plain number, so one extent needs the trailing comma; an empty shape
  // joins to nothing and gives "()".
  if (shape.size() == 1) return fmt::format("({},)", shape[0]);
  return fmt::format("({})", fmt::join(shape, ", "));
}

}  // namespace nuv
