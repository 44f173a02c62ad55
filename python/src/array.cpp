// The Array class: properties, text form, len(), NumPy output and indexing.
#include "array.hpp"

#include <string>
#include <vector>

#include "codec.hpp"
#include "dtype.hpp"
#include "ops/as_array.hpp"
#include "ops/astype.hpp"
#include "ops/common/operation.hpp"
#include "ops/complex.hpp"
#include "ops/shape_ops.hpp"
#include "stubs/source.hpp"
#include "util/args.hpp"
#include "util/axis.hpp"
#include "util/error.hpp"
#include "util/index.hpp"
#include "util/module.hpp"
#include "util/numpy_api.hpp"

#include "nuv/util/checked.hpp"

namespace nuv::py {

// Docstrings, shared with the type-stub records.
const char* const array_doc =
    "A multi-dimensional compressed array.\n\n"
    "Arrays are made by the module's functions, never by calling the class:\n"
    "`nuv.compact(x)` encodes any array-like into independently compressed blocks,\n"
    "`nuv.asarray(x)` wraps a NumPy array (without copying) or a scalar.\n\n"
    "Reading: `a.numpy()` decodes everything, `a[index]` or `a.numpy(index)` only the\n"
    "region a basic index selects; both return NumPy arrays and decompress only the\n"
    "blocks they touch. `a.compact(params=...)` re-encodes with other settings.";
const char* const array_numpy_doc =
    "numpy($self, index=None, *, context=None)\n--\n\n"
    "Decodes the array, or the region that `index` selects, into a new NumPy array.\n\n"
    "`index` takes integers, unit-step slices and one ellipsis, as NumPy's basic\n"
    "indexing does; integer-indexed axes are dropped from the result. Only the\n"
    "blocks that overlap the region are decompressed. `context` is an optional\n"
    "ReadContext to reuse.";
const char* const array_read_ctx_doc =
    "read_ctx($self)\n--\n\nA new ReadContext, the same as `ReadContext()`.";
const char* const array_compact_doc =
    "compact($self, *, params=None, context=None)\n--\n\n"
    "Encodes this array into a new compressed array; see `nuv.compact`.";
const char* const array_array_doc =
    "__array__($self, dtype=None, copy=None)\n--\n\n"
    "The values as a new NumPy array, for `numpy.asarray(a)` and `numpy.array(a)`;\n"
    "`dtype` casts them. Decoding always makes new memory, so `copy=False`\n"
    "raises ValueError.";
const char* const array_shape_doc = "The extents, a tuple of ints.";
const char* const array_ndim_doc = "The number of axes.";
const char* const array_size_doc = "The number of elements.";
const char* const array_dtype_doc = "The element type as a NumPy dtype (always the same object).";

namespace {

PyNuvArray* as_nuv(PyObject* self) {
  return reinterpret_cast<PyNuvArray*>(self);
}

// The cached NumPy dtype, as a new reference. Concurrent first calls may each
// build one; the first stored wins and every caller gets that one.
Ref cached_dtype(PyObject* self) {
  std::atomic<PyObject*>& cache = as_nuv(self)->dtype_cache;
  if (PyObject* cached = cache.load(std::memory_order_acquire)) return Ref::borrow(cached);
  Ref made = dtype_to_numpy(as_nuv(self)->array.dtype());
  PyObject* expected = nullptr;
  if (cache.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) {
    return Ref::borrow(made.release());
  }
  return Ref::borrow(expected);
}

Ref to_numpy(PyObject* self, PyObject* index, PyObject* context) {
  const nuv::Array& array = as_nuv(self)->array;
  const BasicIndex parsed = parse_basic_index(array.shape(), index);

  DimDyn extents;  // allocation shape: integer-indexed axes kept at length 1
  for (const auto& range : parsed.region)
    extents.push_back(range.len());
  const Dtype& dtype = array.dtype();
  const auto count = try_product(extents);
  const auto nbytes = count ? checked_mul(*count, dtype.itemsize()) : std::nullopt;
  if (!nbytes) {
    raise(PyExc_ValueError, "region {} of {}-byte items is too large to allocate",
          storage::region_text(parsed.region), dtype.itemsize());
  }

  // NumPy takes the descriptor reference over; inner extents of the element
  // type become trailing axes of the output, as NumPy does for sub-arrays.
  Ref descr = cached_dtype(self);
  Ref out = numpy_empty(extents, reinterpret_cast<PyArray_Descr*>(descr.release()));
  if (*nbytes != 0) {
    std::span<std::byte> buffer(
        static_cast<std::byte*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get()))),
        static_cast<std::size_t>(*nbytes));
    run_without_gil(context, [&](codec::ReadContext& ctx) {
      array.to_ndarray_buf(parsed.region, buffer, ctx);
    });
  }
  if (parsed.integer_axes.empty()) return out;

  npy_intp dims[NDIM_MAX + Dtype::kMaxInnerDims];
  int ndim = 0;
  std::size_t next_integer = 0;
  for (std::size_t k = 0; k < extents.size(); ++k) {
    if (next_integer < parsed.integer_axes.size() && parsed.integer_axes[next_integer] == k) {
      ++next_integer;
      continue;
    }
    dims[ndim++] = static_cast<npy_intp>(extents[k]);
  }
  for (auto e : dtype.shape())
    dims[ndim++] = e;
  PyArray_Dims shape{dims, ndim};
  return checked(PyArray_Newshape(reinterpret_cast<PyArrayObject*>(out.get()), &shape, NPY_CORDER));
}

// numpy($self, index=None, *, context=None)
PyObject* array_numpy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static const Signature<2> signature{"numpy", {{{"index"}, {"context", false, true}}}};
    const auto [index, context] = signature.bind(args, nargs, kwnames);
    check_optional_type(context, read_context_type(), "context", "ReadContext");
    return to_numpy(self, none_as_absent(index), none_as_absent(context));
  });
}

PyObject* array_subscript(PyObject* self, PyObject* key) {
  return guarded([&] { return to_numpy(self, key, nullptr); });
}

// compact($self, *, params=None, context=None)
PyObject* array_compact(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return guarded([&] {
    static const Signature<2> signature{"compact",
                                        {{{"params", false, true}, {"context", false, true}}}};
    const auto [params, context] = signature.bind(args, nargs, kwnames);
    return compact(self, nullptr, params, context);
  });
}

// __array__($self, dtype=None, copy=None). NumPy 1.x passes no `copy`.
PyObject* array_dunder_array(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return guarded([&] {
    static const Signature<2> signature{"__array__", {{{"dtype"}, {"copy"}}}};
    const auto [dtype, copy] = signature.bind(args, nargs, kwnames);
    if (none_as_absent(copy) != nullptr) {
      const int wanted = PyObject_IsTrue(copy);
      if (wanted < 0) throw PyErrorSet{};
      if (!wanted) {
        raise(PyExc_ValueError, "Unable to avoid copy while creating an array as requested.");
      }
    }
    Ref values = to_numpy(self, nullptr, nullptr);
    if (none_as_absent(dtype) == nullptr) return values;
    // The decoded array is already a copy; casting needs no second one.
    PyObject* call[] = {values.get(), dtype, Py_False};
    const Ref method = checked(PyUnicode_FromString("astype"));
    const Ref keywords = checked(Py_BuildValue("(s)", "copy"));
    return checked(PyObject_VectorcallMethod(method.get(), call, 2, keywords.get()));
  });
}

// NumPy's truth value: only an array of exactly one element has one, read
// from that element (a lazy tree is evaluated for it alone).
int array_bool(PyObject* self) {
  return guarded<int>(-1, [&]() -> int {
    const auto size = try_product(as_nuv(self)->array.shape());
    if (size && *size == 0) {
      raise(PyExc_ValueError,
            "The truth value of an empty array is ambiguous. Use `array.size > 0` to check that "
            "an array is not empty.");
    }
    if (!size || *size > 1) {
      raise(PyExc_ValueError,
            "The truth value of an array with more than one element is ambiguous. Use a.any() or "
            "a.all()");
    }
    const Ref value = to_numpy(self, nullptr, nullptr);
    const int truth = PyObject_IsTrue(value.get());
    if (truth < 0) throw PyErrorSet{};
    return truth;
  });
}

PyObject* array_read_ctx(PyObject*, PyObject*) {
  return guarded([] { return new_read_context(); });
}

Py_ssize_t array_length(PyObject* self) {
  return guarded<Py_ssize_t>(-1, [&]() -> Py_ssize_t {
    const auto shape = as_nuv(self)->array.shape();
    if (shape.empty()) raise(PyExc_ValueError, "zero-dimensional array has no length");
    if (shape[0] > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) {
      PyErr_SetNone(PyExc_OverflowError);
      throw PyErrorSet{};
    }
    return static_cast<Py_ssize_t>(shape[0]);
  });
}

PyObject* array_text(PyObject* self) {
  return guarded([&] {
    const nuv::Array& array = as_nuv(self)->array;
    std::string extents;
    for (auto e : array.shape()) {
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
    const auto shape = as_nuv(self)->array.shape();
    Ref tuple = checked(PyTuple_New(static_cast<Py_ssize_t>(shape.size())));
    for (std::size_t k = 0; k < shape.size(); ++k) {
      PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(k),
                       checked(PyLong_FromUnsignedLongLong(shape[k])).release());
    }
    return tuple;
  });
}

PyObject* get_ndim(PyObject* self, void*) {
  return guarded([&] { return checked(PyLong_FromSize_t(as_nuv(self)->array.shape().size())); });
}

PyObject* get_size(PyObject* self, void*) {
  return guarded([&] {
    const auto size = try_product(as_nuv(self)->array.shape());
    if (!size) raise(PyExc_OverflowError, "array size does not fit in 64 bits");
    return checked(PyLong_FromUnsignedLongLong(*size));
  });
}

PyObject* get_dtype(PyObject* self, void*) {
  return guarded([&] { return cached_dtype(self); });
}

void array_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyNuvArray* obj = as_nuv(self);
  Py_XDECREF(obj->dtype_cache.load());
  obj->dtype_cache.~atomic();
  obj->array.~Array();
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef array_methods[] = {
    {"numpy", fastcall_function(array_numpy), METH_FASTCALL | METH_KEYWORDS, array_numpy_doc},
    {"read_ctx", array_read_ctx, METH_NOARGS, array_read_ctx_doc},
    {"__array__", fastcall_function(array_dunder_array), METH_FASTCALL | METH_KEYWORDS,
     array_array_doc},
    {"compact", fastcall_function(array_compact), METH_FASTCALL | METH_KEYWORDS, array_compact_doc},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef array_getset[] = {
    {"shape", get_shape, nullptr, array_shape_doc, nullptr},
    {"ndim", get_ndim, nullptr, array_ndim_doc, nullptr},
    {"size", get_size, nullptr, array_size_doc, nullptr},
    {"dtype", get_dtype, nullptr, array_dtype_doc, nullptr},
    {"T", array_get_T, nullptr, array_T_doc, nullptr},
    {"real", array_get_real, nullptr, array_real_doc, nullptr},
    {"imag", array_get_imag, nullptr, array_imag_doc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The class's tables are assembled when the type is first made (module
// execution), not at static initialisation: many entries are globals of other
// translation units whose initialisation order is unspecified.
std::vector<PyMethodDef> method_table() {
  std::vector<PyMethodDef> methods;
  for (const PyMethodDef* def = array_methods; def->ml_name != nullptr; ++def) {
    methods.push_back(*def);
  }
  for (const RegisteredOperation* registered : operations_in_order()) {
    if (registered->operation.method.name != nullptr) methods.push_back(registered->method_def);
  }
  methods.push_back({nullptr, nullptr, 0, nullptr});
  return methods;
}

std::vector<PyType_Slot> slot_table(PyMethodDef* methods) {
  auto slot = [](int id, auto* f) { return PyType_Slot{id, reinterpret_cast<void*>(f)}; };
  std::vector<PyType_Slot> slots{
      slot(Py_tp_dealloc, array_dealloc),
      slot(Py_tp_repr, array_text),
      slot(Py_tp_str, array_text),
      slot(Py_mp_length, array_length),
      slot(Py_mp_subscript, array_subscript),
      slot(Py_nb_bool, array_bool),
      slot(Py_tp_richcompare, array_richcompare),
      {Py_tp_methods, methods},
      {Py_tp_getset, array_getset},
      {Py_tp_doc, const_cast<char*>(array_doc)},
  };
  for (const RegisteredOperation* registered : operations_in_order()) {
    const Operators& operators = registered->operation.operators;
    if (registered->entries.slot != nullptr)
      slots.push_back({operators.slot, registered->entries.slot});
  }
  slots.push_back({0, nullptr});
  return slots;
}

PyTypeObject* type_object = nullptr;

}  // namespace

NUV_STUB_SOURCE(array_type)
PyTypeObject* array_type() {
  if (type_object == nullptr) {
    static std::vector<PyMethodDef> methods = method_table();
    static std::vector<PyType_Slot> slots = slot_table(methods.data());
    static PyType_Spec spec = {
        "nuv.Array",
        sizeof(PyNuvArray),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots.data(),
    };
    Ref type = checked(PyType_FromSpec(&spec));
    // NumPy defers to a type whose __array_ufunc__ is None: `x + a` with x an
    // ndarray then calls Array's reflected operator, and numpy.sin(a) raises
    // TypeError instead of making an object array. The class is immutable, so
    // the attribute goes into its dictionary directly.
    PyTypeObject* made = reinterpret_cast<PyTypeObject*>(type.get());
    if (PyDict_SetItemString(made->tp_dict, "__array_ufunc__", Py_None) != 0) throw PyErrorSet{};
    PyType_Modified(made);
    type_object = reinterpret_cast<PyTypeObject*>(type.release());
  }
  return type_object;
}

bool is_array(PyObject* obj) {
  return PyObject_TypeCheck(obj, array_type());
}

const nuv::Array& core_array(PyObject* array) {
  return as_nuv(array)->array;
}

Ref wrap_array(nuv::Array array) {
  PyTypeObject* type = array_type();
  Ref self = checked(type->tp_alloc(type, 0));
  PyNuvArray* obj = as_nuv(self.get());
  new (&obj->array) nuv::Array(std::move(array));
  new (&obj->dtype_cache) std::atomic<PyObject*>(nullptr);
  return self;
}

}  // namespace nuv::py
