// The Array class: wrapping a core array, unwrapping it, and the class object
// made from the records of its members.
#include "array.hpp"

#include <string_view>
#include <vector>

#include "dtype.hpp"
#include "ops/refusals.hpp"
#include "records/member.hpp"
#include "util/convert.hpp"
#include "util/error.hpp"
#include "util/numpy_api.hpp"

namespace nuv::py {

extern const std::source_location array_type_source;

namespace {

const char* const array_doc =
    "A multi-dimensional compressed array.\n\n"
    "Arrays are made by the module's functions, never by calling the class:\n"
    "`nuv.compact(x)` encodes any array-like into independently compressed blocks,\n"
    "`nuv.asarray(x)` wraps a NumPy array (without copying) or a scalar.\n\n"
    "Reading: `a.numpy()` decodes everything, `a[index]` or `a.numpy(index)` only the\n"
    "region a basic index selects; both return NumPy arrays and decompress only the\n"
    "blocks they touch. `a.compact(params=...)` re-encodes with other settings.";

PyNuvArray* as_nuv(PyObject* self) {
  return reinterpret_cast<PyNuvArray*>(self);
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

PyTypeObject* type_object = nullptr;

constinit records::ClassRecord array_record{"nuv", "Array", {&array_doc, nullptr}, 0, array_type};
constinit records::MethodsRecord array_methods_record{array_type, array_stub_getters,
                                                      array_stub_methods, &array_type_source};
const records::Pushed<records::ClassRecord> array_pushed{array_record};
const records::Pushed<records::MethodsRecord> array_methods_pushed{array_methods_record};

// The order of the Array's members in its tables and stubs: the properties,
// then the methods and operators. An operation stands under its module
// function's name and brings its method and operators along (absolute: abs
// and __abs__; write_array: write_to).
// clang-format off
constexpr std::string_view kMemberOrder[] = {
    "shape", "ndim", "size", "dtype", "T", "real", "imag",
    "__len__", "numpy", "__getitem__", "__array__", "__bool__", "read_ctx", "compact", "__str__",
    "__repr__", "write_array",
    "add", "subtract", "multiply", "divide", "floor_divide", "power", "negative", "absolute",
    "exp", "sqrt", "square", "ceil", "floor", "round",
    "bitwise_and", "bitwise_or", "bitwise_xor", "bitwise_not", "bitwise_left_shift",
    "less", "less_equal", "greater", "greater_equal", "equal", "not_equal",
    "all", "any", "max", "min", "argmax", "argmin", "sum", "mean", "product", "std", "var",
    "astype", "reshape", "flatten", "permute_axes", "broadcast", "slice", "squeeze", "unsqueeze",
    "repeat", "flip", "roll", "tile",
    "sin", "cos", "tan", "asin", "acos", "atan", "log", "clamp", "sign",
    "is_finite", "is_infinite", "is_nan", "insert_axis", "remove_axis", "__reduce__", "__copy__",
    "__deepcopy__",
    // Members that refuse a NumPy habit with a note, left out of the stubs.
    "__float__", "__int__", "__format__", "__iter__", "__mod__", "__matmul__", "__array_ufunc__"};
// clang-format on

}  // namespace

std::span<const std::string_view> array_member_order() {
  return kMemberOrder;
}

// The tables are assembled when the type is first made (module execution),
// not at static initialisation: the records are globals of other translation
// units whose initialisation order is unspecified.
NUV_STUB_SOURCE(array_type)
PyTypeObject* array_type() {
  if (type_object == nullptr) {
    static ClassTables tables = [] {
      ClassTables made = array_tables();
      made.slots.insert(made.slots.begin(),
                        {{Py_tp_dealloc, reinterpret_cast<void*>(array_dealloc)},
                         {Py_tp_methods, made.methods.data()},
                         {Py_tp_getset, made.getters.data()},
                         {Py_tp_doc, const_cast<char*>(array_doc)}});
      made.slots.push_back({0, nullptr});
      return made;
    }();
    static PyType_Spec spec = {
        "nuv.Array",
        sizeof(PyNuvArray),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        tables.slots.data(),
    };
    // NumPy's ufuncs reach the Array through its __array_ufunc__ (a member of
    // its own): `x + a` with x an ndarray gives Array's reflected operator,
    // and numpy.sin(a) raises TypeError, noted, instead of making an object
    // array. Instances show None, NumPy's mark of a type it defers to.
    Ref type = checked(PyType_FromSpec(&spec));
    hide_array_ufunc_from_instances(reinterpret_cast<PyTypeObject*>(type.get()));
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

const nuv::Array& array_argument(const char* name, PyObject* value) {
  if (is_array(value)) return core_array(value);
  try {
    raise(PyExc_TypeError, "argument '{}' must be Array, not {}", name, Py_TYPE(value)->tp_name);
  } catch (const PyErrorSet&) {
    note_argument(name);
    if (PyArray_Check(value))
      add_note_to_pending("nuv.asarray(x) makes an Array of a NumPy array x, without copying it.");
    throw;
  }
}

// Concurrent first calls may each build one; the first stored wins and every
// caller gets that one.
Ref array_dtype(PyObject* array) {
  std::atomic<PyObject*>& cache = as_nuv(array)->dtype_cache;
  if (PyObject* cached = cache.load(std::memory_order_acquire)) return Ref::borrow(cached);
  Ref made = dtype_to_numpy(as_nuv(array)->array.dtype());
  PyObject* expected = nullptr;
  if (cache.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) {
    return Ref::borrow(made.release());
  }
  return Ref::borrow(expected);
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
