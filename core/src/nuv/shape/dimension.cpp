// Shape construction, the dimension-count check and shape text.
#include "nuv/shape/dimension.hpp"

namespace nuv {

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

}  // namespace nuv
