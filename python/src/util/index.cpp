// Basic-index parsing: classify every item, count, then resolve axis by axis.
#include "util/index.hpp"

#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"
#include "util/numpy_api.hpp"

namespace nuv::py {

namespace {

struct Item {
  enum class Kind { Integer, Slice, Ellipsis };
  explicit Item(Kind k, std::int64_t v = 0) : kind(k), value(v) {}

  Kind kind;
  std::int64_t value;                       // Integer
  std::optional<std::int64_t> start, stop;  // Slice
  std::int64_t step = 1;
};

// The interpreter's integer conversion into 64 bits; a Python error on failure.
std::int64_t index_int(PyObject* obj) {
  const Ref index = checked(PyNumber_Index(obj));
  const long long v = PyLong_AsLongLong(index.get());
  if (v == -1 && PyErr_Occurred()) throw PyErrorSet{};
  return v;
}

std::optional<std::int64_t> slice_bound(PyObject* bound) {
  if (bound == Py_None) return std::nullopt;
  return index_int(bound);
}

Item classify(PyObject* obj) {
  if (obj == Py_Ellipsis) return Item(Item::Kind::Ellipsis);
  if (Py_IS_TYPE(obj, &PySlice_Type)) {
    auto* slice = reinterpret_cast<PySliceObject*>(obj);
    Item item(Item::Kind::Slice);
    item.start = slice_bound(slice->start);
    item.stop = slice_bound(slice->stop);
    item.step = slice_bound(slice->step).value_or(1);
    return item;
  }
  // A bool passes the integer conversion (numpy.bool_ too, in NumPy 1.x), but
  // to NumPy it is a mask that adds an axis, not the position 0 or 1.
  if (!PyBool_Check(obj) && !PyArray_IsScalar(obj, Bool)) {
    try {
      return Item(Item::Kind::Integer, index_int(obj));
    } catch (const PyErrorSet&) {
      PyErr_Clear();
    }
  }
  raise(PyExc_TypeError, "only integers, slices (`:`), and ellipsis (`...`) are valid indices");
}

// v, counted from the end when negative; nothing when that is still negative.
std::optional<std::uint64_t> from_end(std::int64_t v, std::uint64_t n) {
  if (v >= 0) return static_cast<std::uint64_t>(v);
  const std::uint64_t back = std::uint64_t{0} - static_cast<std::uint64_t>(v);
  if (back > n) return std::nullopt;
  return n - back;
}

// What to write instead of a slice with another step on axis `axis`.
std::string step_note(std::int64_t step, std::size_t axis) {
  if (step < 0) {
    return fmt::format(
        "Only unit steps are read. Reverse the axis lazily with nuv.flip(a, axis={}), or "
        "read with step 1 and step through the NumPy result, as in a[lo:hi][::{}].",
        axis, step);
  }
  if (step > 1) {
    return fmt::format(
        "Only unit steps are read. Read with step 1 and step through the NumPy result, as in "
        "a[lo:hi][::{}].",
        step);
  }
  return {};
}

}  // namespace

BasicIndex parse_basic_index(std::span<const std::uint64_t> shape, PyObject* index) {
  std::vector<Item> items;
  if (index != nullptr && PyTuple_Check(index)) {
    const Py_ssize_t n = PyTuple_GET_SIZE(index);
    items.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i)
      items.push_back(classify(PyTuple_GET_ITEM(index, i)));
  } else if (index != nullptr) {
    items.push_back(classify(index));
  }

  std::size_t ellipses = 0;
  for (const Item& item : items)
    ellipses += item.kind == Item::Kind::Ellipsis;
  const std::size_t counted = items.size() - ellipses;
  if (ellipses >= 2) raise(PyExc_IndexError, "an index can only have a single ellipsis ('...')");
  const std::size_t ndim = shape.size();
  if (counted > ndim) {
    raise(PyExc_IndexError,
          "too many indices for array: array is {}-dimensional, but {} were indexed", ndim,
          counted);
  }

  BasicIndex out;
  std::size_t k = 0;
  for (const Item& item : items) {
    switch (item.kind) {
      case Item::Kind::Integer: {
        const std::uint64_t n = shape[k];
        const auto i = from_end(item.value, n);
        if (!i || *i >= n) {
          raise(PyExc_IndexError, "index {} is out of bounds for axis {} with size {}", item.value,
                k, n);
        }
        out.region.push_back({*i, *i + 1});
        out.integer_axes.push_back(k);
        ++k;
        break;
      }
      case Item::Kind::Slice: {
        if (item.step != 1) {
          const std::string note = step_note(item.step, k);
          raise_noted(PyExc_ValueError, note.empty() ? nullptr : note.c_str(),
                      "slice step must be 1");
        }
        const std::uint64_t n = shape[k];
        const auto start = from_end(item.start.value_or(0), n);
        if (!start || *start >= n) {
          raise(PyExc_IndexError, "slice start {} is out of bounds for axis {} with size {}",
                item.start.value_or(0), k, n);
        }
        // Printed as given, or as the extent it defaults to.
        const std::string stop_text = item.stop ? std::to_string(*item.stop) : std::to_string(n);
        const auto stop = item.stop ? from_end(*item.stop, n) : std::optional<std::uint64_t>(n);
        if (!stop || *stop > n) {
          raise(PyExc_IndexError, "slice stop {} is out of bounds for axis {} with size {}",
                stop_text, k, n);
        }
        if (*stop < *start) {
          raise(PyExc_IndexError, "slice start {} must be <= stop {} for axis {}",
                item.start.value_or(0), stop_text, k);
        }
        out.region.push_back({*start, *stop});
        ++k;
        break;
      }
      case Item::Kind::Ellipsis:
        for (std::size_t skip = 0; skip < ndim - counted; ++skip, ++k) {
          out.region.push_back({0, shape[k]});
        }
        break;
    }
  }
  for (; k < ndim; ++k)
    out.region.push_back({0, shape[k]});
  return out;
}

}  // namespace nuv::py
