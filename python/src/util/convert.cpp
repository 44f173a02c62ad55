// Value conversions shared by the argument handling of every entry point.
#include "util/convert.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "util/error.hpp"
#include "util/numpy_api.hpp"

namespace nuv::py {

namespace {

// Turns Python objects into C++ integers, strings, flags and vectors, reporting failure by
// throwing PyErrorSet while the Python exception stays pending. The sequence converters fetch all
// items first and then apply the scalar converters one by one. The one-or-many conversion tries a
// scalar, then a sequence, and explains both failures if neither works. Wrappers for named
// arguments add a note to the pending exception and rethrow.
template <class T>
constexpr std::string_view int_type_text() {
  if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
}

}  // namespace

// Fetches the items of a sequence argument, refusing a text up front.
std::vector<Ref> sequence_items(PyObject* obj) {
  // A str passes PySequence_Check and would be split into characters, so it has to be refused
  // first.
  if (PyUnicode_Check(obj)) raise(PyExc_TypeError, "expected a sequence, not str");
  if (!PySequence_Check(obj)) {
    raise(PyExc_TypeError, "'{}' object is not a sequence", Py_TYPE(obj)->tp_name);
  }
  const Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) throw PyErrorSet{};
  // The length comes from the object and may be anything: grow as items
  // actually arrive instead of reserving it up front.
  std::vector<Ref> items;
  items.reserve(std::min<std::size_t>(static_cast<std::size_t>(n), 16));
  // The size is read once; if the object shrinks meanwhile, the failing item fetch ends the
  // conversion. Each Ref keeps its item alive independently of the sequence.
  for (Py_ssize_t i = 0; i < n; ++i)
    items.push_back(checked(PySequence_GetItem(obj, i)));
  return items;
}

template <class T>
T extract_int(PyObject* obj) {
  // PyNumber_Index refuses floats, so 2.0 is an error and is not truncated.
  const Ref index = checked(PyNumber_Index(obj));
  if constexpr (std::is_signed_v<T>) {
    const long long v = PyLong_AsLongLong(index.get());
    // -1 is both a valid result and the error marker, so the pending error decides which it is.
    if (v == -1 && PyErr_Occurred()) throw PyErrorSet{};
    // For int32, 3000000000 fits long long and is refused here. For int64 this test cannot fail;
    // PyLong_AsLongLong has already raised for larger values.
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
      raise(PyExc_OverflowError, "Python int too large to convert to {}", int_type_text<T>());
    }
    return static_cast<T>(v);
  } else {
    // Negative ints fail inside this call with OverflowError, so only the upper bound is left to
    // test.
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PyErrorSet{};
    if (v > std::numeric_limits<T>::max()) {
      raise(PyExc_OverflowError, "Python int too large to convert to {}", int_type_text<T>());
    }
    return static_cast<T>(v);
  }
}

// The template bodies live in this source file, so a type used elsewhere needs an explicit
// instantiation here or the program will not link.
template std::int32_t extract_int<std::int32_t>(PyObject*);
template std::int64_t extract_int<std::int64_t>(PyObject*);
template std::uint32_t extract_int<std::uint32_t>(PyObject*);
template std::uint64_t extract_int<std::uint64_t>(PyObject*);

std::string extract_str(PyObject* obj) {
  if (!PyUnicode_Check(obj)) {
    raise(PyExc_TypeError, "expected str, not {}", Py_TYPE(obj)->tp_name);
  }
  // Passing the size on keeps text after an embedded NUL character, which a plain C-string copy
  // would cut off.
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(obj, &size);
  if (text == nullptr) throw PyErrorSet{};
  return std::string(text, static_cast<std::size_t>(size));
}

// The first item that fails throws, so a caller gets the complete vector or none.
template <class T>
std::vector<T> extract_int_vec(PyObject* obj) {
  std::vector<T> out;
  for (const Ref& item : sequence_items(obj))
    out.push_back(extract_int<T>(item.get()));
  return out;
}

template std::vector<std::int32_t> extract_int_vec<std::int32_t>(PyObject*);
template std::vector<std::int64_t> extract_int_vec<std::int64_t>(PyObject*);
template std::vector<std::uint32_t> extract_int_vec<std::uint32_t>(PyObject*);

std::vector<std::string> extract_str_vec(PyObject* obj) {
  std::vector<std::string> out;
  for (const Ref& item : sequence_items(obj))
    out.push_back(extract_str(item.get()));
  return out;
}

// What a one-or-many integer argument `name` wants, in Python's words, and
// what `obj` is instead.
template <class T>
std::string int_or_sequence_note(std::string_view name, PyObject* obj) {
  constexpr auto min = std::numeric_limits<T>::min();
  constexpr auto max = std::numeric_limits<T>::max();
  auto text = [](PyObject* value) {
    // A repr can run arbitrary Python code and fail; the note then shows "?" and that error is
    // dropped.
    const Ref repr = Ref::steal_nullable(PyObject_Repr(value));
    const char* utf8 = repr ? PyUnicode_AsUTF8(repr.get()) : nullptr;
    if (utf8 == nullptr) PyErr_Clear();
    return std::string(utf8 != nullptr ? utf8 : "?");
  };
  // An object that is index-capable is described by its range: for int32, 3000000000 gives "must
  // be an int from -2147483648 to 2147483647, got 3000000000."
  if (PyIndex_Check(obj)) {
    return fmt::format("{} must be an int from {} to {}, got {}.", name, min, max, text(obj));
  }
  std::string got = Py_TYPE(obj)->tp_name;
  if (!PyUnicode_Check(obj) && PySequence_Check(obj)) {
    const Py_ssize_t n = PySequence_Size(obj);
    // Looks for the first item that explains the failure, either not an integer at all or out of
    // range. If the size query failed, n is negative and the loop is skipped.
    for (Py_ssize_t i = 0; i < n; ++i) {
      const Ref item = Ref::steal_nullable(PySequence_GetItem(obj, i));
      if (!item) break;
      if (!PyIndex_Check(item.get())) {
        got = fmt::format("a {} whose item {} is {}", got, i, Py_TYPE(item.get())->tp_name);
        break;
      }
      try {
        // The conversion is repeated just to see whether it throws; its result is not needed.
        extract_int<T>(item.get());
      } catch (const PyErrorSet&) {
        got = fmt::format("a {} whose item {} is {}, outside {} to {}", got, i, text(item.get()),
                          min, max);
        break;
      }
    }
    // Drops errors left by the size query, an item fetch or the trial conversion, since this
    // function only produces text.
    PyErr_Clear();
  }
  return fmt::format("{} must be an int or a sequence of ints, got {}.", name, got);
}

template <class T>
std::vector<T> extract_int_or_vec(PyObject* obj, std::string_view name) {
  std::string item_failure;
  try {
    // The braces build a one-element vector holding the value; parentheses would take the value as
    // a length.
    return {extract_int<T>(obj)};
  } catch (const PyErrorSet&) {
    // The text is kept because the final message quotes both attempts.
    item_failure = take_pending_text(true);
  }
  std::string sequence_failure;
  try {
    return extract_int_vec<T>(obj);
  } catch (const PyErrorSet&) {
    sequence_failure = take_pending_text(true);
  }
  const std::string note = int_or_sequence_note<T>(name, obj);
  // The result is a TypeError even when an attempt failed with OverflowError; the original kind
  // survives only in the quoted texts.
  raise_noted(PyExc_TypeError, note.c_str(),
              "failed to extract enum ItemOrSequence ('Item | Sequence')"
              "\n- variant Item (Item): TypeError: failed to extract field ItemOrSequence::Item.0, "
              "caused by {}"
              "\n- variant Sequence (Sequence): TypeError: failed to extract field "
              "ItemOrSequence::Sequence.0, caused by {}",
              item_failure, sequence_failure);
}

template std::vector<std::int32_t> extract_int_or_vec(PyObject*, std::string_view);
template std::vector<std::int64_t> extract_int_or_vec(PyObject*, std::string_view);

// Must be called while an exception is pending, as converting_argument does from its catch block.
void note_argument(std::string_view name) {
  add_note_to_pending(fmt::format("while processing '{}'", name));
}

bool flag_argument(const char* name, PyObject* value) {
  // Only a null pointer counts as absent; None goes on and ends in the TypeError below.
  if (value == nullptr) return false;
  return converting_argument(name, [&] {
    if (PyBool_Check(value)) return value == Py_True;
    // NumPy's bool scalar is not a subclass of Python's bool, so the check above misses it.
    if (PyArray_IsScalar(value, Bool)) {
      const int truth = PyObject_IsTrue(value);
      if (truth < 0) throw PyErrorSet{};
      return truth != 0;
    }
    raise(PyExc_TypeError, "argument '{}' must be bool, not {}", name, Py_TYPE(value)->tp_name);
  });
}

double float_argument(const char* name, PyObject* value) {
  return converting_argument(name, [&] {
    const double result = PyFloat_AsDouble(value);
    // As with integers, -1.0 may be a real value, so the error state has to be consulted as well.
    if (result == -1.0 && PyErr_Occurred()) throw PyErrorSet{};
    return result;
  });
}

}  // namespace nuv::py
