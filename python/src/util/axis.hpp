// Dimension limits, axis normalisation, shapes in messages and the NumPy
// output allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nuv/shape/dimension.hpp"  // shape_tuple_text
#include "util/numpy_api.hpp"

namespace nuv::py {

// ValueError "Number of dimensions {} exceeds the maximum supported {}".
void check_ndim(std::uint64_t ndim);

// ValueError "axis {} is out of bounds for array of dimension {}"; negative
// axes count from the end.
std::size_t normalize_axis(std::int32_t axis, std::int32_t ndim);
std::vector<std::size_t> normalize_axes(std::span<const std::int32_t> axes, std::int32_t ndim);
// Absent means every axis in order; an empty list means none.
std::vector<std::size_t> normalize_axes_optional(
    const std::optional<std::vector<std::int32_t>>& axes, std::size_t ndim);
// An axis count as normalize_axis takes it, saturated.
std::int32_t as_ndim(std::size_t n);
// The one axis of roll, tile, repeat, argmax and argmin: given, or the only one
// of a 1-dimensional array (else ValueError).
std::size_t single_axis(const std::optional<std::int32_t>& axis, std::size_t ndim);

// `axis` arguments, their failures noted: one int or a sequence of them; the
// same or None (absent); one int or None.
std::vector<std::int32_t> axis_list_argument(PyObject* axis);
std::optional<std::vector<std::int32_t>> optional_axis_list_argument(PyObject* axis);
std::optional<std::int32_t> optional_axis_argument(PyObject* axis);

// An uninitialised C-ordered NumPy array; takes over `descr` (NumPy consumes
// it whether or not the call succeeds). A sub-array descriptor appends its
// inner extents to the array's shape, as NumPy does everywhere.
Ref numpy_empty(std::span<const std::uint64_t> extents, PyArray_Descr* descr);

}  // namespace nuv::py
