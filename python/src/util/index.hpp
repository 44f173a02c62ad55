// NumPy-style basic indices (integers, unit-step slices, one ellipsis) resolved
// against a shape.
#pragma once

#include <cstdint>
#include <span>

#include "nuv/storage/core.hpp"
#include "util/ref.hpp"

namespace nuv::py {

struct BasicIndex {
  // One range per axis, 0 <= start <= end <= extent; an integer-indexed axis
  // has a range of length 1.
  storage::RegionVec region;
  // The integer-indexed axes, ascending.
  ArrayVec<std::size_t, NDIM_MAX> integer_axes;
};

// `index` NULL means absent (every axis whole); a tuple is a list of items,
// anything else one item. Raises TypeError, IndexError or ValueError.
BasicIndex parse_basic_index(std::span<const std::uint64_t> shape, PyObject* index);

}  // namespace nuv::py
