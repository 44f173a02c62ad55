// Axis arguments and NumPy output arrays.
#include "util/axis.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "nuv/shape/dimension.hpp"
#include "util/args.hpp"
#include "util/convert.hpp"
#include "util/error.hpp"

namespace nuv::py {

// Converts Python axis arguments to integers, resolves them against an array's dimension count,
// and allocates NumPy outputs. The argument functions handle the Python objects and know nothing
// of the array; the normalising functions then turn signed axes into indices from the front and
// raise ValueError for those out of range. Both stages keep an absent axis distinct from an empty
// list.
void check_ndim(std::uint64_t ndim) {
  if (ndim > NDIM_MAX) {
    raise(PyExc_ValueError, "Number of dimensions {} exceeds the maximum supported {}", ndim,
          NDIM_MAX);
  }
}

std::size_t normalize_axis(std::int32_t axis, std::int32_t ndim) {
  // For ndim 3 the valid axes are -3 to 2: -1 becomes 2 and -3 becomes 0, while 3 and -4 raise.
  // With ndim 0 no axis is valid.
  if (axis < -ndim || axis >= ndim) {
    raise(PyExc_ValueError, "axis {} is out of bounds for array of dimension {}", axis, ndim);
  }
  return static_cast<std::size_t>(axis < 0 ? axis + ndim : axis);
}

// Order and duplicates are kept: axes -1 and 2 of a 3-dimensional array give 2 twice.
std::vector<std::size_t> normalize_axes(std::span<const std::int32_t> axes, std::int32_t ndim) {
  std::vector<std::size_t> out;
  out.reserve(axes.size());
  for (auto axis : axes)
    out.push_back(normalize_axis(axis, ndim));
  return out;
}

std::vector<std::size_t> normalize_axes_optional(
    const std::optional<std::vector<std::int32_t>>& axes, std::size_t ndim) {
  if (axes) return normalize_axes(*axes, static_cast<std::int32_t>(ndim));
  std::vector<std::size_t> all(ndim);
  for (std::size_t k = 0; k < ndim; ++k)
    all[k] = k;
  return all;
}

// Without the cap, a count above the int32 maximum would change value in the cast and could turn
// negative.
std::int32_t as_ndim(std::size_t n) {
  return static_cast<std::int32_t>(
      std::min<std::size_t>(n, std::numeric_limits<std::int32_t>::max()));
}

std::size_t single_axis(const std::optional<std::int32_t>& axis, std::size_t ndim) {
  if (axis) return normalize_axis(*axis, as_ndim(ndim));
  // A 0-dimensional array is refused here too, not just those with several dimensions.
  if (ndim != 1) raise(PyExc_ValueError, "axis must be specified for arrays with ndim != 1");
  return 0;
}

std::vector<std::int32_t> axis_list_argument(PyObject* axis) {
  // The name is passed twice because a failure gets two notes: one on what the argument wants, one
  // on which argument was being processed.
  return converting_argument("axis",
                             [&] { return extract_int_or_vec<std::int32_t>(axis, "axis"); });
}

std::optional<std::vector<std::int32_t>> optional_axis_list_argument(PyObject* axis) {
  // None has to be caught before the conversion, which would reject it. An empty tuple goes on and
  // comes back as an empty list.
  if (none_as_absent(axis) == nullptr) return std::nullopt;
  return axis_list_argument(axis);
}

std::optional<std::int32_t> optional_axis_argument(PyObject* axis) {
  if (none_as_absent(axis) == nullptr) return std::nullopt;
  return converting_argument("axis", [&] { return extract_int<std::int32_t>(axis); });
}

Ref numpy_empty(std::span<const std::uint64_t> extents, PyArray_Descr* descr) {
  if (extents.size() > NDIM_MAX) {
    // Ownership of descr arrived with the call, so each exit before PyArray_Empty has to release
    // it.
    Py_DECREF(descr);
    contract_violation("numpy_empty: more than 8 extents");
  }
  npy_intp dims[NDIM_MAX];
  for (std::size_t k = 0; k < extents.size(); ++k) {
    // A larger extent would not survive the cast to the signed npy_intp.
    if (extents[k] > static_cast<std::uint64_t>(NPY_MAX_INTP)) {
      Py_DECREF(descr);
      raise(PyExc_ValueError, "array is too big: extent {} does not fit the platform's index type",
            extents[k]);
    }
    dims[k] = static_cast<npy_intp>(extents[k]);
  }
  // PyArray_Empty steals descr even on failure, so releasing it here would be one release too
  // many. The final 0 asks for C order.
  return checked(PyArray_Empty(static_cast<int>(extents.size()), dims, descr, 0));
}

}  // namespace nuv::py
