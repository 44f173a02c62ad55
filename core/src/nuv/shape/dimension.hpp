// Run-time shapes: at most NDIM_MAX extents, held inline.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "nuv/util/arrayvec.hpp"

namespace nuv {

inline constexpr std::size_t NDIM_MAX = 8;

using DimDyn = ArrayVec<std::uint64_t, NDIM_MAX>;
using BlockShape = ArrayVec<std::uint32_t, NDIM_MAX>;

// Contract: callers have checked the count (see check_ndim).
DimDyn make_dim(std::span<const std::uint64_t> extents);

// TooManyDimensions "Too many dimensions: {} (max={})" for outside shapes.
void check_ndim(std::size_t ndim);

// "[10, 4]"
std::string shape_text(std::span<const std::uint64_t> shape);
// A shape as Python writes the tuple, for notes a Python user reads: "(2, 3)",
// "(4,)", "()".
std::string shape_tuple_text(std::span<const std::uint64_t> shape);

}  // namespace nuv
