// NumPy dtype mapping, both directions.
#include "dtype.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace nuv::py {

namespace {

// Translates NumPy descriptors into core Dtypes and back. On the way in, a subarray shape is split
// off, the base is read as a struct or a plain scalar, and struct fields recurse through the same
// conversion; the way out mirrors this and ends by checking that NumPy arrived at the same item
// size and alignment. Refusals leave as PyErrorSet with a Python exception pending, core errors on
// the way in being turned into ValueError first. Extents, offsets and item sizes are narrowed to
// 16 bits, so they are checked against kMaxField beforehand.
constexpr std::uint64_t kMaxField = 65535;

std::string text_of(const Ref& text_object) {
  const char* text = PyUnicode_AsUTF8(text_object.get());
  if (text == nullptr) throw PyErrorSet{};
  // The UTF-8 buffer belongs to the str object, so it is copied into the returned string before
  // the caller's temporary Ref lets go of that object.
  return text;
}

std::string repr_text(PyObject* obj) {
  return text_of(checked(PyObject_Repr(obj)));
}

std::string str_text(PyObject* obj) {
  return text_of(checked(PyObject_Str(obj)));
}

[[noreturn]] void raise_unsupported(PyArray_Descr* descr) {
  raise(PyExc_ValueError, "Unsupported dtype: {}", repr_text(reinterpret_cast<PyObject*>(descr)));
}

// An empty result means the descriptor has no subarray; ('f4', (2, 3)) gives {2, 3}.
std::vector<std::uint16_t> subarray_shape(PyArray_Descr* descr) {
  std::vector<std::uint16_t> shape;
  if (!PyDataType_HASSUBARRAY(descr)) return shape;
  PyObject* extents = PyDataType_SUBARRAY(descr)->shape;
  const Ref items = checked(PySequence_Tuple(extents));
  const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
  if (static_cast<std::size_t>(n) > Dtype::kMaxInnerDims) {
    raise(PyExc_ValueError, "Unsupported dtype: too many dimensions: {}", n);
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    const long long e = PyLong_AsLongLong(PyTuple_GET_ITEM(items.get(), i));
    // -1 is both a possible value and the error mark, so the pending exception decides. A real -1
    // goes on to the range check, which refuses it, as it does 65536.
    if (e == -1 && PyErr_Occurred()) throw PyErrorSet{};
    if (e < 0 || static_cast<std::uint64_t>(e) > kMaxField) raise_unsupported(descr);
    shape.push_back(static_cast<std::uint16_t>(e));
  }
  return shape;
}

// Both the kind letter and the size must match. Kind 'c' with size 8 picks row[3], ComplexF32,
// because a complex size counts both halves; kind 'f' with size 16 finds an empty slot, and size
// 12 has no slot, so both give nullopt.
std::optional<DtypeScalarKind> scalar_kind(char kind, npy_intp itemsize) {
  using K = DtypeScalarKind;
  // Indexed by item size 1, 2, 4, 8, 16.
  auto by_size = [&](std::array<std::optional<K>, 5> row) -> std::optional<K> {
    switch (itemsize) {
      case 1:
        return row[0];
      case 2:
        return row[1];
      case 4:
        return row[2];
      case 8:
        return row[3];
      case 16:
        return row[4];
      default:
        return std::nullopt;
    }
  };
  switch (kind) {
    case 'i':
      return by_size({K::I8, K::I16, K::I32, K::I64, std::nullopt});
    case 'u':
      return by_size({K::U8, K::U16, K::U32, K::U64, std::nullopt});
    case 'f':
      return by_size({std::nullopt, K::F16, K::F32, K::F64, std::nullopt});
    case 'c':
      return by_size({std::nullopt, std::nullopt, std::nullopt, K::ComplexF32, K::ComplexF64});
    case 'b':
      return by_size({K::Bool, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    default:
      return std::nullopt;
  }
}

// Gives a format string with one placeholder for the size, or null for a kind that nuv holds in no
// size. The caller thus tells a known kind of the wrong size from an unknown kind.
const char* itemsize_message(char kind) {
  switch (kind) {
    case 'i':
      return "Unsupported signed integer itemsize: {}";
    case 'u':
      return "Unsupported unsigned integer itemsize: {}";
    case 'f':
      return "Unsupported float itemsize: {}";
    case 'c':
      return "Unsupported complex itemsize: {}";
    case 'b':
      return "Unsupported bool itemsize: {}";
    default:
      return nullptr;
  }
}

constexpr const char* kHeldDtypes =
    "nuv holds bool, uint8, uint16, uint32, uint64, int8, int16, int32, int64, float16, float32, "
    "float64, complex64 and complex128, and structs of them.";

Dtype plain_from_numpy(PyArray_Descr* base) {
  const npy_intp itemsize = PyDataType_ELSIZE(base);
  if (const auto kind = scalar_kind(base->kind, itemsize)) return Dtype::scalar(*kind);
  if (const char* message = itemsize_message(base->kind)) {
    // The message is chosen at run time, so fmt::runtime is needed to pass it where a compile-time
    // format string is expected. A 16-byte float ends here with "Unsupported float itemsize: 16",
    // while a datetime64 has no message and is named by its repr below.
    raise_noted(PyExc_ValueError, kHeldDtypes, fmt::runtime(message), itemsize);
  }
  raise_noted(PyExc_ValueError, kHeldDtypes, "Unsupported dtype: {}",
              repr_text(reinterpret_cast<PyObject*>(base)));
}

// The nearest dtype nuv holds to a plain one it refuses, as what to write;
// empty where there is none.
std::string nearest_dtype_note(PyArray_Descr* descr, DtypeUse use) {
  // Structs and subarrays get no note, even when the dtype at fault is a field or base inside
  // them.
  if (PyDataType_HASFIELDS(descr) || PyDataType_HASSUBARRAY(descr)) return {};
  if (scalar_kind(descr->kind, PyDataType_ELSIZE(descr))) return {};
  // Held sizes have already returned, so a kind of 'f' or 'c' here has a size nuv lacks, such as a
  // 16-byte long double, for which the note proposes float64.
  const char* nearest = descr->kind == 'f'   ? "float64"
                        : descr->kind == 'c' ? "complex128"
                                             : nullptr;
  if (nearest != nullptr) {
    return use == DtypeUse::Data
               ? fmt::format("Round it to {0} first: numpy.asarray(x, '{0}').", nearest)
               : fmt::format("Cast to {} instead, the widest {} nuv holds.", nearest,
                             descr->kind == 'f' ? "float" : "complex");
  }
  // NumPy's kinds for datetime64 and timedelta64. The str form carries the unit, as in
  // datetime64[ns], so the suggested astype restores the same resolution.
  if (descr->kind == 'M' || descr->kind == 'm') {
    const std::string name = str_text(reinterpret_cast<PyObject*>(descr));
    return use == DtypeUse::Data
               ? fmt::format("Store dates and times as integers: numpy.asarray(x, 'int64'), "
                             "read back with .astype('{}').",
                             name)
               : fmt::format("Dates and times are held as integers: cast to int64 and "
                             "convert what is read with .astype('{}').",
                             name);
  }
  return {};
}

// Fields come out in the order of the names tuple, which need not be the order of their offsets.
// The names, entries and field descriptors are borrowed from the base, which must stay alive
// throughout.
std::vector<DtypeField> fields_from_numpy(PyArray_Descr* base) {
  std::vector<DtypeField> fields;
  PyObject* names = PyDataType_NAMES(base);
  PyObject* by_name = PyDataType_FIELDS(base);
  const Py_ssize_t n = PyTuple_GET_SIZE(names);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* name = PyTuple_GET_ITEM(names, i);
    PyObject* entry = PyDict_GetItemWithError(by_name, name);  // (dtype, offset[, title])
    if (entry == nullptr) {
      // The lookup returns null without an exception for a missing key, so a KeyError is set here:
      // PyErrorSet may only be thrown with an exception pending.
      if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, name);
      throw PyErrorSet{};
    }
    auto* field_descr = reinterpret_cast<PyArray_Descr*>(PyTuple_GET_ITEM(entry, 0));
    const long long offset = PyLong_AsLongLong(PyTuple_GET_ITEM(entry, 1));
    if (offset == -1 && PyErr_Occurred()) throw PyErrorSet{};
    // Goes through the full conversion, so nested structs and fields with a subarray shape work at
    // any depth, and a refused field refuses the whole struct.
    Dtype field_dtype = dtype_from_numpy(field_descr);
    // Inside an item of at most 65535 bytes; NumPy checks offsets itself.
    if (offset < 0 || static_cast<std::uint64_t>(offset) > kMaxField) raise_unsupported(base);
    Py_ssize_t size = 0;
    // The size is in bytes and is passed on with the text, so a name holding a NUL character is
    // not cut short.
    const char* text = PyUnicode_AsUTF8AndSize(name, &size);
    if (text == nullptr) throw PyErrorSet{};
    fields.push_back({std::string(text, static_cast<std::size_t>(size)),
                      static_cast<std::uint16_t>(offset), std::move(field_dtype)});
  }
  return fields;
}

int numpy_type_number(DtypeScalarKind kind) {
  using K = DtypeScalarKind;
  switch (kind) {
    case K::I8:
      return NPY_INT8;
    case K::I16:
      return NPY_INT16;
    case K::I32:
      return NPY_INT32;
    case K::I64:
      return NPY_INT64;
    case K::U8:
      return NPY_UINT8;
    case K::U16:
      return NPY_UINT16;
    case K::U32:
      return NPY_UINT32;
    case K::U64:
      return NPY_UINT64;
    case K::F16:
      return NPY_FLOAT16;
    case K::F32:
      return NPY_FLOAT32;
    case K::F64:
      return NPY_FLOAT64;
    case K::ComplexF32:
      return NPY_COMPLEX64;
    case K::ComplexF64:
      return NPY_COMPLEX128;
    case K::Bool:
      return NPY_BOOL;
  }
  // Reached only by a value outside the enumerators; with no default case above, a compiler can
  // warn when a new kind is left out of the switch.
  contract_violation("unknown scalar kind");
}

// The converters hand back a new reference, which the returned Ref takes over. For a struct spec,
// align decides the alignment: without it NumPy gives the struct 1, with it the largest alignment
// among the fields.
Ref descr_from(PyObject* spec, bool align) {
  PyArray_Descr* descr = nullptr;
  const int ok =
      align ? PyArray_DescrAlignConverter(spec, &descr) : PyArray_DescrConverter(spec, &descr);
  if (ok != NPY_SUCCEED) throw PyErrorSet{};
  return checked(reinterpret_cast<PyObject*>(descr));
}

Ref list_of(std::size_t n) {
  return checked(PyList_New(static_cast<Py_ssize_t>(n)));
}

Ref struct_to_numpy(const Dtype& dtype) {
  const auto fields = dtype.fields();
  // The lists start with null slots and PyList_SET_ITEM steals what it stores, hence each
  // release(). If a step throws midway, the partly filled lists are still freed correctly.
  const Ref names = list_of(fields.size());
  const Ref offsets = list_of(fields.size());
  const Ref formats = list_of(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto index = static_cast<Py_ssize_t>(i);
    PyList_SET_ITEM(
        names.get(), index,
        checked(PyUnicode_FromStringAndSize(fields[i].name.data(),
                                            static_cast<Py_ssize_t>(fields[i].name.size())))
            .release());
    PyList_SET_ITEM(offsets.get(), index, checked(PyLong_FromLong(fields[i].offset)).release());
    PyList_SET_ITEM(formats.get(), index, dtype_to_numpy(fields[i].dtype).release());
  }
  const Ref spec = checked(PyDict_New());
  // The size of one struct, since dtype_to_numpy adds the shape afterwards. Passing it along with
  // the offsets keeps padding: fields that end at byte 5 of an 8-byte item still give 8.
  const Ref itemsize = checked(PyLong_FromLong(dtype.element_size()));
  if (PyDict_SetItemString(spec.get(), "names", names.get()) < 0 ||
      PyDict_SetItemString(spec.get(), "offsets", offsets.get()) < 0 ||
      PyDict_SetItemString(spec.get(), "formats", formats.get()) < 0 ||
      PyDict_SetItemString(spec.get(), "itemsize", itemsize.get()) < 0) {
    throw PyErrorSet{};
  }
  return descr_from(spec.get(), dtype.aligned());
}

}  // namespace

Dtype dtype_from_numpy(PyArray_Descr* descr) {
  const std::vector<std::uint16_t> shape = subarray_shape(descr);
  // Measured on the whole descriptor, subarray included: six float32 in shape (2, 3) make 24.
  // new_struct receives this total along with the shape, so the limit applies to the full item and
  // not to one element.
  const npy_intp itemsize = PyDataType_ELSIZE(descr);
  if (itemsize < 0 || static_cast<std::uint64_t>(itemsize) > kMaxField) raise_unsupported(descr);
  const npy_intp alignment_value = PyDataType_ALIGNMENT(descr);
  std::optional<Alignment> alignment;
  try {
    alignment = Alignment::of(static_cast<std::uint64_t>(alignment_value));
  } catch (const nuv::Error& e) {
    raise(PyExc_ValueError, e.message());
  }
  PyArray_Descr* base = PyDataType_HASSUBARRAY(descr) ? PyDataType_SUBARRAY(descr)->base : descr;

  if (PyDataType_HASFIELDS(base)) {
    std::vector<DtypeField> fields = fields_from_numpy(base);
    try {
      return Dtype::new_struct(std::move(fields), shape, static_cast<std::uint16_t>(itemsize),
                               *alignment);
    } catch (const nuv::Error& e) {
      raise(PyExc_ValueError, "Unsupported struct dtype: {}", e.message());
    }
  }
  Dtype plain = plain_from_numpy(base);
  if (!shape.empty()) {
    try {
      plain.set_shape(shape);
    } catch (const nuv::Error& e) {
      raise(PyExc_ValueError, "Unsupported dtype shape: {}", e.message());
    }
  }
  return plain;
}

// Making the note can call str on the descriptor, and Python code must not run with an exception
// already set, so the note is prepared before it is known whether the conversion fails.
Dtype dtype_from_numpy(PyArray_Descr* descr, DtypeUse use) {
  // Made before the refusal is pending; empty for every dtype nuv holds.
  const std::string note = nearest_dtype_note(descr, use);
  try {
    return dtype_from_numpy(descr);
  } catch (const PyErrorSet&) {
    if (!note.empty()) add_note_to_pending(note);
    throw;
  }
}

// A struct's own byte order mark says nothing about its fields, so each one is looked into and a
// single swapped field makes the whole non-native. Single-byte types, marked '|', count as native.
bool dtype_is_native(PyArray_Descr* descr) {
  if (PyDataType_HASSUBARRAY(descr)) return dtype_is_native(PyDataType_SUBARRAY(descr)->base);
  if (PyDataType_HASFIELDS(descr)) {
    PyObject* names = PyDataType_NAMES(descr);
    PyObject* by_name = PyDataType_FIELDS(descr);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i) {
      PyObject* entry = PyDict_GetItem(by_name, PyTuple_GET_ITEM(names, i));
      if (entry == nullptr) continue;
      if (!dtype_is_native(reinterpret_cast<PyArray_Descr*>(PyTuple_GET_ITEM(entry, 0)))) {
        return false;
      }
    }
    return true;
  }
  return PyArray_ISNBO(descr->byteorder);
}

Ref dtype_to_numpy(const Dtype& dtype) {
  Ref base = dtype.is_struct() ? struct_to_numpy(dtype)
                               : checked(reinterpret_cast<PyObject*>(PyArray_DescrFromType(
                                     numpy_type_number(dtype.scalar_kind()))));
  // Without a shape, the base is the result as it stands.
  Ref result = base;
  if (!dtype.shape().empty()) {
    const Ref extents = checked(PyTuple_New(static_cast<Py_ssize_t>(dtype.shape().size())));
    for (std::size_t k = 0; k < dtype.shape().size(); ++k) {
      PyTuple_SET_ITEM(extents.get(), static_cast<Py_ssize_t>(k),
                       checked(PyLong_FromLong(dtype.shape()[k])).release());
    }
    // NumPy reads a (dtype, shape) tuple as a subarray dtype: float32 with (2, 3) becomes one item
    // of 24 bytes.
    const Ref pair = checked(PyTuple_Pack(2, base.get(), extents.get()));
    result = descr_from(pair.get(), false);
  }
  auto* descr = reinterpret_cast<PyArray_Descr*>(result.get());
  const npy_intp itemsize = PyDataType_ELSIZE(descr);
  const npy_intp alignment = PyDataType_ALIGNMENT(descr);
  // NumPy works out the alignment itself from the spec, so a layout it cannot reproduce is refused
  // here; otherwise the core array and NumPy could disagree on where elements lie.
  if (itemsize != dtype.itemsize() || alignment != dtype.alignment()) {
    raise(PyExc_ValueError, "numpy dtype itemsize or alignment mismatch: ({}, {}) != ({}, {})",
          itemsize, alignment, dtype.itemsize(), dtype.alignment());
  }
  return result;
}

// Plain kinds return early without touching Python; other dtypes are shown as NumPy prints them.
std::string dtype_text(const Dtype& dtype) {
  if (dtype.plain_kind()) return dtype.text();
  try {
    const Ref numpy = dtype_to_numpy(dtype);
    const Ref text = checked(PyObject_Str(numpy.get()));
    const char* utf8 = PyUnicode_AsUTF8(text.get());
    if (utf8 != nullptr) return utf8;
  } catch (const PyErrorSet&) {
  }
  // Reached both after a caught PyErrorSet and when the UTF-8 conversion returns null. Left
  // pending, the error would surface in a later, unrelated Python call.
  PyErr_Clear();  // a dtype NumPy cannot show keeps the library's form
  return dtype.text();
}

}  // namespace nuv::py
