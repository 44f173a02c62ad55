// The Array's own members: reading into NumPy (numpy, indexing, __array__),
// its truth value, length and text form, compact and read_ctx, copying and
// pickling, and the properties shape, ndim, size and dtype.
#include <string>
#include <tuple>

#include "array.hpp"
#include "codec.hpp"
#include "ops/as_array.hpp"
#include "records/member.hpp"
#include "util/args.hpp"
#include "util/axis.hpp"
#include "util/error.hpp"
#include "util/index.hpp"
#include "util/numpy_api.hpp"

#include "nuv/util/checked.hpp"

namespace nuv::py {

namespace {

using namespace records;

// Implements what an Array does by itself in Python. Method calls, indexing, __array__ and the
// truth value all read through to_numpy, which parses a basic index, allocates the NumPy output
// and decodes into it with the GIL released. Length, text form, shape, ndim, size and dtype come
// from the core array's metadata and decode nothing. Slot functions and getters are called by the
// interpreter directly and wrap their bodies in guarded, while the methods take Arguments and
// simply throw. The tables and NUV_ARRAY_MEMBER lines at the end tie each function to its Python
// name, parameters and documentation.
constexpr const char* kPickleNote =
    "An Array is a lazy tree over native memory and cannot be sent to another process. "
    "Write it with nuv.write_array(a, path) and open it there with "
    "nuv.read_array(path, mmap=True); see \"More than one process or machine\" in nuv's README.";

// `call` names the Python call for NUV_EXPLAIN.
Ref to_numpy(PyObject* self, PyObject* index, PyObject* context, const char* call) {
  // Decodes with every axis kept and drops the integer-indexed ones afterwards. For shape (5, 7,
  // 9) and index [2, 1:4] the region has extents (1, 3, 9), that many elements are decoded, and
  // the final reshape gives (3, 9). A null `index` selects the whole array.
  const nuv::Array& array = core_array(self);
  const BasicIndex parsed = parse_basic_index(array.shape(), index);

  DimDyn extents;  // allocation shape: integer-indexed axes kept at length 1
  for (const auto& range : parsed.region)
    extents.push_back(range.len());
  const Dtype& dtype = array.dtype();
  // Both the element count and the byte count can overflow, and either case leaves `nbytes` empty.
  // For example, 2^62 elements can still be counted in 64 bits, but at 8 bytes each they need 2^65
  // bytes, so the request is refused before any allocation.
  const auto count = try_product(extents);
  const auto nbytes = count ? checked_mul(*count, dtype.itemsize()) : std::nullopt;
  if (!nbytes) {
    raise(PyExc_ValueError, "region {} of {}-byte items is too large to allocate",
          storage::region_text(parsed.region), dtype.itemsize());
  }

  // NumPy takes the descriptor reference over; inner extents of the element
  // type become trailing axes of the output, as NumPy does for sub-arrays.
  Ref descr = array_dtype(self);
  Ref out = numpy_empty(extents, reinterpret_cast<PyArray_Descr*>(descr.release()));
  // An empty region needs no decoding, so the GIL is not released and the freshly allocated array
  // is used as it is.
  if (*nbytes != 0) {
    // The span only borrows the memory of `out`, which holds its reference until decoding has
    // ended.
    std::span<std::byte> buffer(
        static_cast<std::byte*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get()))),
        static_cast<std::size_t>(*nbytes));
    // The callback runs without the GIL, so it may touch only core objects and the raw buffer, not
    // the Python API.
    run_without_gil(call, context, [&](storage::ReadContext& ctx) {
      array.to_ndarray_buf(parsed.region, buffer, ctx);
    });
  }
  // Without integer indices the allocated shape is already the final one.
  if (parsed.integer_axes.empty()) return out;

  // Room for the largest case: all array axes, followed by all inner axes of the element type.
  npy_intp dims[NDIM_MAX + Dtype::kMaxInnerDims];
  int ndim = 0;
  std::size_t next_integer = 0;
  // Walks the axes and the list of integer axes side by side, which relies on that list being in
  // ascending order. With extents (1, 3, 1) and integer axes 0 and 2, only the 3 is copied to
  // `dims`. An axis of length one that came from a slice such as 4:5 is not in the list and stays,
  // so removing all axes of length one would be wrong.
  for (std::size_t k = 0; k < extents.size(); ++k) {
    if (next_integer < parsed.integer_axes.size() && parsed.integer_axes[next_integer] == k) {
      ++next_integer;
      continue;
    }
    dims[ndim++] = static_cast<npy_intp>(extents[k]);
  }
  // The output already carries the inner extents as trailing axes, so the new shape has to repeat
  // them or the element counts would not match.
  for (auto e : dtype.shape())
    dims[ndim++] = e;
  PyArray_Dims shape{dims, ndim};
  // Only axes of length one disappear, so the element count and the C order of the elements stay
  // the same.
  return checked(PyArray_Newshape(reinterpret_cast<PyArrayObject*>(out.get()), &shape, NPY_CORDER));
}

// Slot 0 of the arguments is the Array itself, then come `index` and `context`. The context type
// is checked before the index is parsed, so a wrong context is reported first.
Ref numpy_method(Arguments arguments) {
  PyObject* context = arguments[2];
  check_optional_type(context, read_context_type(), "context", "ReadContext");
  return to_numpy(arguments[0], none_as_absent(arguments[1]), none_as_absent(context),
                  "Array.numpy");
}

// The key arrives as one object, a tuple when several axes are indexed. Subscript syntax has no
// place for a context, so reusing one takes the numpy method.
PyObject* array_subscript(PyObject* self, PyObject* key) {
  return guarded([&] { return to_numpy(self, key, nullptr, "a[...]"); });
}

// Shares its body with nuv.compact. The null dtype means that this form never casts, and the call
// name tells the two apart.
Ref compact_method(Arguments arguments) {
  return compact(arguments[0], nullptr, arguments[1], arguments[2], "Array.compact");
}

// NumPy 1.x passes no `copy`.
Ref array_protocol(Arguments arguments) {
  const auto [self, dtype, copy] = std::tie(arguments[0], arguments[1], arguments[2]);
  // An absent or None `copy` states no wish. Any other object is judged by its truth value, which
  // can itself raise, hence the test for a negative result. The refusal comes before to_numpy, so
  // nothing is decoded in vain.
  if (none_as_absent(copy) != nullptr) {
    const int wanted = PyObject_IsTrue(copy);
    if (wanted < 0) throw PyErrorSet{};
    if (!wanted) {
      raise(PyExc_ValueError, "Unable to avoid copy while creating an array as requested.");
    }
  }
  Ref values = to_numpy(self, nullptr, nullptr, "Array.__array__");
  if (none_as_absent(dtype) == nullptr) return values;
  // The decoded array is already a copy; casting needs no second one.
  PyObject* call[] = {values.get(), dtype, Py_False};
  const Ref method = checked(PyUnicode_FromString("astype"));
  // The parentheses in the format make a tuple of one string, which is the form that vectorcall
  // expects for keyword names.
  const Ref keywords = checked(Py_BuildValue("(s)", "copy"));
  // The count of 2 covers the positional arguments, the array and the dtype. The value after them
  // belongs to the one keyword, so this calls values.astype(dtype, copy=False).
  return checked(PyObject_VectorcallMethod(method.get(), call, 2, keywords.get()));
}

// NumPy's truth value: only an array of exactly one element has one, read
// from that element (a lazy tree is evaluated for it alone).
int array_bool(PyObject* self) {
  return guarded<int>(-1, [&]() -> int {
    const auto size = try_product(core_array(self).shape());
    if (size && *size == 0) {
      raise(PyExc_ValueError,
            "The truth value of an empty array is ambiguous. Use `array.size > 0` to check that "
            "an array is not empty.");
    }
    // A product that overflows leaves `size` empty. Such an array certainly has more than one
    // element, so it gets the same answer as one of size 2.
    if (!size || *size > 1) {
      raise(PyExc_ValueError,
            "The truth value of an array with more than one element is ambiguous. Use a.any() or "
            "a.all()");
    }
    // The NumPy array keeps its shape, such as (1, 1), and NumPy then applies its own rule for the
    // truth of the single element.
    const Ref value = to_numpy(self, nullptr, nullptr, "bool(a)");
    const int truth = PyObject_IsTrue(value.get());
    if (truth < 0) throw PyErrorSet{};
    return truth;
  });
}

// What pickle finds: the interpreter's own refusal, which it gives a type it
// cannot make, with the way that works.
Ref array_reduce(Arguments arguments) {
  // This call throws, so the function never returns a value; its Ref result only serves to fit the
  // method signature.
  raise_noted(PyExc_TypeError, kPickleNote, "cannot pickle '{}' object",
              Py_TYPE(arguments[0])->tp_name);
}

// copy.copy and copy.deepcopy (whose memo this ignores): an Array never
// changes, so it is its own copy, as a tuple or a str is; __reduce__ stays
// for pickle alone.
Ref array_itself(Arguments arguments) {
  return Ref::borrow(arguments[0]);
}

// Takes nothing from the Array it is called on, so the new context is not tied to that Array.
Ref read_ctx(Arguments) {
  return new_read_context();
}

Py_ssize_t array_length(PyObject* self) {
  return guarded<Py_ssize_t>(-1, [&]() -> Py_ssize_t {
    const auto shape = core_array(self).shape();
    // Has to come before shape[0] is read, since a zero-dimensional array has no first extent.
    if (shape.empty()) raise(PyExc_ValueError, "zero-dimensional array has no length");
    // Extents are unsigned 64-bit numbers, but the slot returns a signed one. An extent of 2^63
    // would turn negative in the cast, and the interpreter reads a negative length as a failure.
    if (shape[0] > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) {
      PyErr_SetNone(PyExc_OverflowError);
      throw PyErrorSet{};
    }
    return static_cast<Py_ssize_t>(shape[0]);
  });
}

// Serves both __str__ and __repr__ from metadata alone, so printing a large lazy array reads no
// data. Extents 2 and 3 give shape=(2, 3), while a single extent gives shape=(3), without the
// trailing comma of a Python tuple.
PyObject* array_text(PyObject* self) {
  return guarded([&] {
    const nuv::Array& array = core_array(self);
    std::string extents;
    for (auto e : array.shape()) {
      // Every extent adds at least one digit, so the text is empty only before the first one and
      // no separator leads the list.
      if (!extents.empty()) extents += ", ";
      extents += std::to_string(e);
    }
    const std::string text =
        fmt::format("Array(shape=({}), dtype={})", extents, array.dtype().text());
    return checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  });
}

PyObject* get_shape(PyObject* self, void*) {
  return guarded([&] {
    const auto shape = core_array(self).shape();
    Ref tuple = checked(PyTuple_New(static_cast<Py_ssize_t>(shape.size())));
    for (std::size_t k = 0; k < shape.size(); ++k) {
      // The macro takes over the reference, hence the release. If making a number throws, the
      // tuple is freed with its remaining slots still null, which tuple deallocation allows.
      PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(k),
                       checked(PyLong_FromUnsignedLongLong(shape[k])).release());
    }
    return tuple;
  });
}

// Counts the axes of the array alone. Inner extents of the element type are not included, so the
// array that numpy() returns can have more axes than this.
PyObject* get_ndim(PyObject* self, void*) {
  return guarded([&] { return checked(PyLong_FromSize_t(core_array(self).shape().size())); });
}

// The extents can describe more elements than 64 bits can count, for example 2^40 by 2^30. That
// raises OverflowError instead of returning a wrapped number.
PyObject* get_size(PyObject* self, void*) {
  return guarded([&] {
    const auto size = try_product(core_array(self).shape());
    if (!size) raise(PyExc_OverflowError, "array size does not fit in 64 bits");
    return checked(PyLong_FromUnsignedLongLong(*size));
  });
}

// Gives the same descriptor that to_numpy uses for its output, so a.dtype agrees with what a read
// allocates.
PyObject* get_dtype(PyObject* self, void*) {
  return guarded([&] { return array_dtype(self); });
}

// The order here has to match the positions that numpy_method reads: `index` at 1 and `context` at
// 2, after the Array at 0.
constexpr std::array kNumpyParams{positional("index", optional<any_type>, &kNone),
                                  keyword("context", optional<read_context_class>, &kNone)};
// Has no default, unlike the index of numpy(), because a subscript always has a key.
constexpr std::array kIndexParams{positional("index", any_type)};
// Read by position in array_protocol, `dtype` at 1 and `copy` at 2. Both default to None, so a
// caller may leave out either.
constexpr std::array kArrayProtocolParams{positional("dtype", optional<any_type>, &kNone),
                                          positional("copy", optional<bool_type>, &kNone)};
constexpr std::array kMemoParams{positional("memo", any_type)};
// compact_method hands these two on by position, so swapping them here would swap them in compact
// as well.
constexpr std::array kCompactParams{keyword("params", optional<array_params_type>, &kNone),
                                    keyword("context", optional<read_context_class>, &kNone)};
constexpr const char* kNumpyDoc =
    "Decodes the array, or the region that `index` selects, into a new NumPy array.\n\n"
    "`index` takes integers, unit-step slices and one ellipsis, as NumPy's basic\n"
    "indexing does; integer-indexed axes are dropped from the result. Only the\n"
    "blocks that overlap the region are decompressed. `context` is an optional\n"
    "ReadContext to reuse.";
constexpr const char* kArrayProtocolDoc =
    "The values as a new NumPy array, for `numpy.asarray(a)` and `numpy.array(a)`;\n"
    "`dtype` casts them. Decoding always makes new memory, so `copy=False`\n"
    "raises ValueError.";
constexpr const char* kReduceDoc =
    "Refuses pickling: an Array is a lazy tree over native memory. Write it with\n"
    "`nuv.write_array` and open the file by path in the other process.";
constexpr const char* kCopyDoc =
    "This same Array, for `copy.copy`: an Array is immutable, so it is its own copy.";
constexpr const char* kDeepCopyDoc =
    "This same Array, for `copy.deepcopy`: an Array is immutable, so it is its own copy.";
constexpr const char* kCompactDoc =
    "Encodes this array into a new compressed array; see `nuv.compact`.";
constexpr const char* kDtypeDoc = "The element type as a NumPy dtype (always the same object).";
// Operators and protocol methods, which the interpreter documents generically.
constexpr const char* kGetItemDoc =
    "Decodes the region that a basic index selects into a new NumPy array, as\n"
    "`numpy(index)` does.";
constexpr const char* kBoolDoc =
    "The truth value of the one element; ValueError for any other size, as NumPy.";
constexpr const char* kTextDoc = "The text form, Array(shape=(...), dtype=...).";

}  // namespace

// A slot member names the C slot beside the Python method, and the function's signature has to be
// the one of that slot: here one object in and a Py_ssize_t out, with -1 for an error.
NUV_ARRAY_MEMBER(len, slot_member("__len__", Py_mp_length, array_length, int_type, kNoParams,
                                  "The first extent; ValueError for a zero-dimensional array."));
NUV_ARRAY_MEMBER(numpy, method_member("numpy", numpy_method, kNumpyParams, numpy_array, kNumpyDoc));
NUV_ARRAY_MEMBER(getitem, slot_member("__getitem__", Py_mp_subscript, array_subscript, numpy_array,
                                      kIndexParams, kGetItemDoc));
NUV_ARRAY_MEMBER(array_protocol, method_member("__array__", array_protocol, kArrayProtocolParams,
                                               numpy_array, kArrayProtocolDoc));
NUV_ARRAY_MEMBER(truth,
                 slot_member("__bool__", Py_nb_bool, array_bool, bool_type, kNoParams, kBoolDoc));
NUV_ARRAY_MEMBER(read_ctx, method_member("read_ctx", read_ctx, kNoParams, read_context_class,
                                         "A new ReadContext, the same as `ReadContext()`."));
NUV_ARRAY_MEMBER(compact, method_member("compact", compact_method, kCompactParams, array_class,
                                        kCompactDoc));
NUV_ARRAY_MEMBER(str, slot_member("__str__", Py_tp_str, array_text, str_type, kNoParams, kTextDoc));
NUV_ARRAY_MEMBER(repr,
                 slot_member("__repr__", Py_tp_repr, array_text, str_type, kNoParams, kTextDoc));
NUV_ARRAY_MEMBER(reduce, method_member("__reduce__", array_reduce, kNoParams,
                                       named<"typing.NoReturn", "typing">, kReduceDoc));
// Both copy methods use array_itself. They differ in their parameters, since copy.deepcopy passes
// a memo and copy.copy passes nothing.
NUV_ARRAY_MEMBER(copy, method_member("__copy__", array_itself, kNoParams, array_class, kCopyDoc));
NUV_ARRAY_MEMBER(deep_copy, method_member("__deepcopy__", array_itself, kMemoParams, array_class,
                                          kDeepCopyDoc));
NUV_ARRAY_MEMBER(shape,
                 getter_member("shape", get_shape, shape_type, "The extents, a tuple of ints."));
NUV_ARRAY_MEMBER(ndim, getter_member("ndim", get_ndim, int_type, "The number of axes."));
NUV_ARRAY_MEMBER(size, getter_member("size", get_size, int_type, "The number of elements."));
NUV_ARRAY_MEMBER(dtype, getter_member("dtype", get_dtype, numpy_dtype, kDtypeDoc));

}  // namespace nuv::py
