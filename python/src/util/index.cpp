// Basic-index parsing: classify every item, count, then resolve axis by axis.
#include "util/index.hpp"

#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/ranges.h>

#include "util/caller.hpp"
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

// Nothing when `obj` is not an integer, a slice or an ellipsis.
std::optional<Item> classify(PyObject* obj) {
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
  return std::nullopt;
}

bool is_bool_scalar(PyObject* obj) {
  return PyBool_Check(obj) || PyArray_IsScalar(obj, Bool);
}

// Whether every item of a list or tuple is a number, which NumPy converts
// without calling anything of the items: a lazy array among them would be
// decoded whole to build a note.
bool holds_numbers_only(PyObject* seq) {
  PyObject* const* items = PySequence_Fast_ITEMS(seq);
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); ++i) {
    PyObject* item = items[i];
    if (!PyLong_Check(item) && !PyFloat_Check(item) && !PyArray_IsAnyScalar(item)) return false;
  }
  return true;
}

// The kind of NumPy's dtype for an array or sequence index (b for a mask,
// i or u for positions); 0 when there is none. An object with a dtype is
// asked for it rather than converted: a lazy array would be decoded whole.
char array_index_kind(PyObject* obj) {
  Ref holder = Ref::borrow(obj);
  if (PyList_Check(obj) || PyTuple_Check(obj)) {
    if (!holds_numbers_only(obj)) return 0;
    holder = Ref::steal_nullable(PyObject_CallOneArg(numpy_items().asarray, obj));
  }
  const Ref dtype =
      holder ? Ref::steal_nullable(PyObject_GetAttrString(holder.get(), "dtype")) : Ref();
  PyErr_Clear();
  if (!dtype || !PyArray_DescrCheck(dtype.get())) return 0;
  return reinterpret_cast<PyArray_Descr*>(dtype.get())->kind;
}

// Where insert_axis puts the axes that NumPy's None (or a bool) at items[i]
// adds: counted from the front up to an ellipsis, from the end after one.
std::string new_axis_positions(std::span<PyObject* const> items) {
  std::vector<std::int64_t> positions;
  bool after_ellipsis = false;
  const auto n = static_cast<std::int64_t>(items.size());
  for (std::int64_t i = 0; i < n; ++i) {
    PyObject* item = items[static_cast<std::size_t>(i)];
    if (item == Py_Ellipsis) after_ellipsis = true;
    if (item == Py_None || is_bool_scalar(item)) positions.push_back(after_ellipsis ? i - n : i);
  }
  if (positions.size() == 1) return std::to_string(positions.front());
  return fmt::format("[{}]", fmt::join(positions, ", "));
}

// What to write instead of the refused item `items[i]`, by what NumPy would
// have done with it; empty where NumPy refuses it too.
std::string refused_item_note(std::span<PyObject* const> items, std::size_t i, bool in_tuple) {
  PyObject* item = items[i];
  if (item == Py_None) {
    // matplotlib adds axes to every array it is given; its user wrote no None.
    if (calling_package() == "matplotlib") {
      return "matplotlib indexed the Array with None to add an axis, which an Array does not "
             "take: give matplotlib a NumPy array, the Array read with .numpy(), as in "
             "plt.plot(a.mean(axis=0).numpy()).";
    }
    return fmt::format(
        "NumPy's None adds an axis. Add it lazily with nuv.insert_axis(a, {}), then index that "
        "with : where None stood.",
        new_axis_positions(items));
  }
  if (is_bool_scalar(item)) {
    return fmt::format(
        "A bool is a mask to NumPy, not a position: write an int for an item, as in a[1]. The "
        "axis NumPy's True adds is added lazily by nuv.insert_axis(a, {}).",
        new_axis_positions(items));
  }
  if (PyUnicode_Check(item)) {
    if (in_tuple) return {};
    const Ref name = Ref::steal_nullable(PyObject_Repr(item));
    const char* text = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
    if (text == nullptr) {
      PyErr_Clear();
      return {};
    }
    return fmt::format("A field of a struct array is read through a lazy view: "
                       "nuv.dtype_sub_field(a, {}).",
                       text);
  }
  switch (array_index_kind(item)) {
    case 'b':
      return "A mask selects items only in memory: numpy.asarray(a)[mask] decodes the whole "
             "array.";
    case 'i':
    case 'u':
      return "Items by position are read as a lazy stack of one-item slices, as in "
             "nuv.stack([nuv.slice(a, numpy.s_[i]) for i in positions]) along axis 0; "
             "numpy.asarray(a)[positions] decodes the whole array.";
    default:
      return {};
  }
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
  // dask passes its user's steps down to the Array; a note on reading with
  // step 1 would speak to code its user cannot change.
  if (step != 1 && calling_package() == "dask") {
    return "dask asked the Array for a step. Give dask NumPy's indexing over it: "
           "dask.array.from_array(a, getitem=getitem), getitem from nuv's "
           "examples/dask_getitem.py.";
  }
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

// What to write instead of a slice bound outside the axis, which NumPy
// would have clamped.
std::string bound_note(bool is_start, std::int64_t bound, std::size_t axis, std::uint64_t n) {
  if (n == 0) {
    return fmt::format(
        "Axis {0} has length 0, so no slice of it is read, not even [:]. Test the length "
        "first: a.shape[{0}] > 0.",
        axis);
  }
  const std::string range = is_start ? fmt::format("a start on axis {} runs from -{} to {}",
                                                   axis, n, n - 1)
                                     : fmt::format("a stop on axis {} runs from -{} to {}",
                                                   axis, n, n);
  // Past the end for a start, before the start for a stop: NumPy's answer is
  // empty, and clamping would read something else.
  if (is_start == (bound >= 0)) {
    return fmt::format(
        "Slice bounds are not clamped: {}. NumPy would read nothing here; test the {} against "
        "a.shape[{}] first.",
        range, is_start ? "start" : "stop", axis);
  }
  return fmt::format("Slice bounds are not clamped: {}. Clamp it yourself, as NumPy does: {}.",
                     range,
                     is_start ? fmt::format("max(start, -a.shape[{}])", axis)
                              : fmt::format("min(stop, a.shape[{}])", axis));
}

}  // namespace

BasicIndex parse_basic_index(std::span<const std::uint64_t> shape, PyObject* index) {
  const bool in_tuple = index != nullptr && PyTuple_Check(index);
  std::vector<PyObject*> given;  // borrowed from the index
  if (in_tuple) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(index); ++i)
      given.push_back(PyTuple_GET_ITEM(index, i));
  } else if (index != nullptr) {
    given.push_back(index);
  }
  std::vector<Item> items;
  items.reserve(given.size());
  for (std::size_t i = 0; i < given.size(); ++i) {
    std::optional<Item> item = classify(given[i]);
    if (!item) {
      const std::string note = refused_item_note(given, i, in_tuple);
      raise_noted(PyExc_TypeError, note.empty() ? nullptr : note.c_str(),
                  "only integers, slices (`:`), and ellipsis (`...`) are valid indices");
    }
    items.push_back(*item);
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
          const std::string note = bound_note(true, item.start.value_or(0), k, n);
          raise_noted(PyExc_IndexError, note.c_str(),
                      "slice start {} is out of bounds for axis {} with size {}",
                      item.start.value_or(0), k, n);
        }
        // Printed as given, or as the extent it defaults to.
        const std::string stop_text = item.stop ? std::to_string(*item.stop) : std::to_string(n);
        const auto stop = item.stop ? from_end(*item.stop, n) : std::optional<std::uint64_t>(n);
        if (!stop || *stop > n) {
          const std::string note = bound_note(false, *item.stop, k, n);
          raise_noted(PyExc_IndexError, note.c_str(),
                      "slice stop {} is out of bounds for axis {} with size {}", stop_text, k, n);
        }
        if (*stop < *start) {
          // The start is inside the axis here, so it also bounds an empty slice.
          const std::string note = fmt::format(
              "NumPy would read nothing here; an empty slice has equal bounds, as in {0}:{0}.",
              item.start.value_or(0));
          raise_noted(PyExc_IndexError, note.c_str(),
                      "slice start {} must be <= stop {} for axis {}", item.start.value_or(0),
                      stop_text, k);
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
