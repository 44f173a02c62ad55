// The Array's members that exist to refuse a NumPy habit: float(a), an
// f-string format, iteration, `%`, `@` and NumPy's ufuncs. Each raises the
// interpreter's or NumPy's own message, then a note saying what to write.
// They are left out of the stubs, so type checkers flag the habits as well.
#include "ops/refusals.hpp"

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "array.hpp"
#include "records/member.hpp"
#include "util/error.hpp"
#include "util/numpy_api.hpp"

namespace nuv::py {

namespace {

constexpr const char* kReadFirst =
    "An Array is lazy, a reduction too, and has no value until it is read: {0}(a.sum().numpy()) "
    "reads a reduction's value, as does a.sum().numpy().item().";

// The text of `value` as Python shows it, if it is a plain number a note can
// show in place; empty otherwise.
std::string number_text(PyObject* value) {
  if (!PyLong_Check(value) && !PyFloat_Check(value)) return {};
  const Ref text = Ref::steal_nullable(PyObject_Repr(value));
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return {};
  }
  return utf8;
}

PyObject* array_float(PyObject* self) {
  return guarded([&]() -> Ref {
    raise_noted(PyExc_TypeError, fmt::format(fmt::runtime(kReadFirst), "float").c_str(),
                "float() argument must be a string or a real number, not '{}'",
                Py_TYPE(self)->tp_name);
  });
}

PyObject* array_int(PyObject* self) {
  return guarded([&]() -> Ref {
    raise_noted(PyExc_TypeError, fmt::format(fmt::runtime(kReadFirst), "int").c_str(),
                "int() argument must be a string, a bytes-like object or a real number, not '{}'",
                Py_TYPE(self)->tp_name);
  });
}

// object.__format__'s rule: an empty format is str(a); any other is refused,
// and the note shows the caller's own format applied to the value read.
PyObject* array_format(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> Ref {
    if (nargs != 1 || kwnames != nullptr || !PyUnicode_Check(args[0])) {
      raise(PyExc_TypeError, "__format__() takes one str argument");
    }
    if (PyUnicode_GetLength(args[0]) == 0) return checked(PyObject_Str(self));
    const char* spec = PyUnicode_AsUTF8(args[0]);
    if (spec == nullptr) throw PyErrorSet{};
    const std::string note = fmt::format(
        "An Array is lazy and is formatted once it is read: f\"{{a.mean().numpy():{}}}\" "
        "formats a reduction's value.",
        spec);
    raise_noted(PyExc_TypeError, note.c_str(), "unsupported format string passed to {}.__format__",
                Py_TYPE(self)->tp_name);
  });
}

PyObject* array_iter(PyObject* self) {
  return guarded([&]() -> Ref {
    raise_noted(PyExc_TypeError,
                "An Array is read, not iterated: for row in a.numpy() reads it whole; in parts, "
                "for start in range(0, len(a), n) reads a[start:start + n] each time.",
                "'{}' object is not iterable", Py_TYPE(self)->tp_name);
  });
}

// The operands nuv itself would take; for others (a type with its own
// reflected operator) the interpreter goes on to ask them.
bool takes_part(PyObject* value) {
  return is_array(value) || PyLong_Check(value) || PyFloat_Check(value) || PyComplex_Check(value) ||
         PyArray_Check(value) || PyArray_IsAnyScalar(value) || PyList_Check(value) ||
         PyTuple_Check(value);
}

[[noreturn]] void refuse_operator(const char* symbol, PyObject* a, PyObject* b,
                                  const std::string& note) {
  raise_noted(PyExc_TypeError, note.c_str(), "unsupported operand type(s) for {}: '{}' and '{}'",
              symbol, Py_TYPE(a)->tp_name, Py_TYPE(b)->tp_name);
}

std::string remainder_note(PyObject* divisor) {
  std::string d = number_text(divisor);
  if (d.empty()) d = "d";
  return fmt::format(
      "nuv has no remainder. For integers write a - (a // {0}) * {0}, which is NumPy's a % {0}; "
      "for floats numpy.mod(numpy.asarray(a), {0}), which decodes the whole array.",
      d);
}

constexpr const char* kMatmulNote =
    "nuv has no matrix product. A matrix times a vector is a lazy sum: nuv.sum(a * v, "
    "axis=-1); otherwise read both, numpy.asarray(a) @ numpy.asarray(b), which decodes them.";

PyObject* array_remainder(PyObject* a, PyObject* b) {
  if (!takes_part(a) || !takes_part(b)) Py_RETURN_NOTIMPLEMENTED;
  return guarded([&]() -> Ref { refuse_operator("%", a, b, remainder_note(b)); });
}

PyObject* array_matmul(PyObject* a, PyObject* b) {
  if (!takes_part(a) || !takes_part(b)) Py_RETURN_NOTIMPLEMENTED;
  return guarded([&]() -> Ref { refuse_operator("@", a, b, kMatmulNote); });
}

// ---- NumPy's ufuncs

// What NumPy's operators call, with the Array second: the ufunc and the
// Array's reflected operator (a number slot, or a comparison turned round).
struct ReflectedOperator {
  std::string_view ufunc;
  const char* symbol;    // as the interpreter's refusal names it
  int slot;              // a number slot, or 0 for a comparison
  int comparison;        // the comparison with the operands swapped
  const char* in_place;  // `x op= a`'s operator, where `x op a` is nuv's
};

constexpr ReflectedOperator kOperators[] = {
    {"add", "+", Py_nb_add, 0, "+"},
    {"subtract", "-", Py_nb_subtract, 0, "-"},
    {"multiply", "*", Py_nb_multiply, 0, "*"},
    {"divide", "/", Py_nb_true_divide, 0, "/"},
    {"true_divide", "/", Py_nb_true_divide, 0, "/"},
    {"floor_divide", "//", Py_nb_floor_divide, 0, "//"},
    {"remainder", "%", Py_nb_remainder, 0, nullptr},
    {"divmod", "divmod()", Py_nb_divmod, 0, nullptr},
    {"power", "** or pow()", Py_nb_power, 0, "**"},
    {"left_shift", "<<", Py_nb_lshift, 0, "<<"},
    {"right_shift", ">>", Py_nb_rshift, 0, nullptr},
    {"bitwise_and", "&", Py_nb_and, 0, "&"},
    {"bitwise_or", "|", Py_nb_or, 0, "|"},
    {"bitwise_xor", "^", Py_nb_xor, 0, "^"},
    {"matmul", "@", Py_nb_matrix_multiply, 0, nullptr},
    {"less", "<", 0, Py_GT, nullptr},
    {"less_equal", "<=", 0, Py_GE, nullptr},
    {"greater", ">", 0, Py_LT, nullptr},
    {"greater_equal", ">=", 0, Py_LE, nullptr},
    {"equal", "==", 0, Py_EQ, nullptr},
    {"not_equal", "!=", 0, Py_NE, nullptr},
};

// `left op array` as the interpreter computes it when NumPy defers to the
// Array: the Array's reflected operator, or the interpreter's refusal where
// it has none.
Ref reflected(const ReflectedOperator& op, PyObject* left, PyObject* array) {
  PyTypeObject* type = Py_TYPE(array);
  if (op.slot == 0) {
    auto compare = reinterpret_cast<richcmpfunc>(PyType_GetSlot(type, Py_tp_richcompare));
    return checked(compare(array, left, op.comparison));
  }
  void* slot = PyType_GetSlot(type, op.slot);
  PyObject* result = nullptr;
  if (slot != nullptr) {
    result = op.slot == Py_nb_power ? reinterpret_cast<ternaryfunc>(slot)(left, array, Py_None)
                                    : reinterpret_cast<binaryfunc>(slot)(left, array);
  }
  if (result == Py_NotImplemented || (slot == nullptr && !PyErr_Occurred())) {
    Py_XDECREF(result);
    raise(PyExc_TypeError, "unsupported operand type(s) for {}: '{}' and '{}'", op.symbol,
          Py_TYPE(left)->tp_name, type->tp_name);
  }
  return checked(result);
}

struct UfuncForm {
  std::string_view ufunc;
  const char* nuv;
};

// nuv's lazy form of NumPy's ufunc, where it has one.
constexpr UfuncForm kUfuncForms[] = {
    {"sin", "nuv.sin(a)"},
    {"cos", "nuv.cos(a)"},
    {"tan", "nuv.tan(a)"},
    {"arcsin", "nuv.asin(a)"},
    {"arccos", "nuv.acos(a)"},
    {"arctan", "nuv.atan(a)"},
    {"exp", "nuv.exp(a)"},
    {"sqrt", "nuv.sqrt(a)"},
    {"square", "nuv.square(a)"},
    {"log", "nuv.log(a)"},
    {"log2", "nuv.log(a, 2)"},
    {"log10", "nuv.log(a, 10)"},
    {"absolute", "abs(a)"},
    {"fabs", "abs(a)"},
    {"negative", "-a"},
    {"sign", "nuv.sign(a)"},
    {"floor", "nuv.floor(a)"},
    {"ceil", "nuv.ceil(a)"},
    {"rint", "nuv.round(a)"},
    {"isnan", "nuv.is_nan(a)"},
    {"isfinite", "nuv.is_finite(a)"},
    {"isinf", "nuv.is_infinite(a)"},
    {"invert", "~a"},
    {"add", "a + b"},
    {"subtract", "a - b"},
    {"multiply", "a * b"},
    {"divide", "a / b"},
    {"floor_divide", "a // b"},
    {"power", "a ** b"},
    {"left_shift", "a << b"},
    {"right_shift", "nuv.bitwise_right_shift(a, b)"},
    {"bitwise_and", "a & b"},
    {"bitwise_or", "a | b"},
    {"bitwise_xor", "a ^ b"},
    {"maximum", "nuv.maximum(a, b)"},
    {"minimum", "nuv.minimum(a, b)"},
    {"clip", "nuv.clamp(a, lo, hi)"},
    {"logical_and", "nuv.logical_and(a, b)"},
    {"logical_or", "nuv.logical_or(a, b)"},
    {"logical_xor", "nuv.logical_xor(a, b)"},
    {"logical_not", "nuv.logical_not(a)"},
    {"less", "a < b"},
    {"less_equal", "a <= b"},
    {"greater", "a > b"},
    {"greater_equal", "a >= b"},
    {"equal", "a == b"},
    {"not_equal", "a != b"},
};

constexpr const char* kLog1pNote =
    "nuv has no log1p. nuv.log(a + 1.0) is its value where a is a count or not small, and loses "
    "digits as |a| nears 0 (half of them at 1e-8 in float64, all below 1.1e-16); for small "
    "floats u = a + 1.0; nuv.where(u == 1.0, a, nuv.log(u) * a / (u - 1.0)) keeps them.";
constexpr const char* kExpm1Note =
    "nuv has no expm1. nuv.exp(a) - 1.0 loses digits as |a| nears 0 (half of them at 1e-8 in "
    "float64, all below 1.1e-16); u = nuv.exp(a); nuv.where(u == 1.0, a, (u - 1.0) * a / "
    "nuv.log(u)) keeps them for |a| < 700.";

// NumPy's call with the Array read first, as many operands as the ufunc takes.
std::string read_first_call(std::string_view name, std::string_view method, std::size_t operands) {
  return fmt::format("numpy.{}{}(numpy.asarray(a){})", name,
                     method == "__call__" ? "" : fmt::format(".{}", method),
                     operands == 2 ? ", b" : "");
}

std::string ufunc_note(std::string_view name, std::string_view method, std::size_t operands,
                       PyObject* divisor) {
  if (method == "__call__") {
    if (name == "log1p") return kLog1pNote;
    if (name == "expm1") return kExpm1Note;
    if (name == "remainder" || name == "fmod") return remainder_note(divisor);
    if (name == "matmul") return kMatmulNote;
    for (const UfuncForm& form : kUfuncForms) {
      if (form.ufunc == name) {
        return fmt::format(
            "NumPy's ufuncs do not take an Array: write {}, which stays lazy, or {} for "
            "NumPy's result, which decodes the whole array.",
            form.nuv, read_first_call(name, method, operands));
      }
    }
  }
  return fmt::format(
      "NumPy's ufuncs do not take an Array, and nuv has no lazy numpy.{}{}: read first, {}, "
      "which decodes the whole array (slice first to read a part).",
      name, method == "__call__" ? "" : fmt::format(".{}", method),
      read_first_call(name, method, operands));
}

// `x op= a` with x an ndarray: NumPy calls the ufunc with x as its output.
std::string in_place_note(const char* symbol) {
  return fmt::format(
      "An ndarray is not updated in place from an Array: x {0}= numpy.asarray(a) reads the Array "
      "into x; x = x {0} a makes a lazy Array.",
      symbol);
}

// The `out` keyword's value among a vectorcall's keywords, or null.
PyObject* out_argument(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (kwnames == nullptr) return nullptr;
  for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k)
    if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, k), "out") == 0)
      return args[nargs + k];
  return nullptr;
}

// Whether `out` (a tuple, as NumPy passes it) is the ndarray `left` alone.
bool is_output_of(PyObject* out, PyObject* left) {
  return out != nullptr && PyTuple_Check(out) && PyTuple_GET_SIZE(out) == 1 &&
         PyTuple_GET_ITEM(out, 0) == left && PyArray_Check(left);
}

std::string text_of(PyObject* value) {
  if (value == nullptr || !PyUnicode_Check(value)) return {};
  const char* utf8 = PyUnicode_AsUTF8(value);
  if (utf8 == nullptr) {
    PyErr_Clear();
    return {};
  }
  return utf8;
}

// NumPy's binary operators call the ufunc when the Array is on the right, so
// this gives them what the Array's reflected operator gives (as when NumPy
// deferred to it); every other use of a ufunc is refused with NumPy's own
// message for an operand that takes none, and a note.
PyObject* array_ufunc(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> Ref {
    if (nargs < 2) raise(PyExc_TypeError, "__array_ufunc__() takes a ufunc and a method name");
    const Ref name_object = Ref::steal_nullable(PyObject_GetAttrString(args[0], "__name__"));
    PyErr_Clear();
    const std::string name = text_of(name_object.get());
    const std::string method = text_of(args[1]);
    const std::span<PyObject* const> inputs(args + 2, static_cast<std::size_t>(nargs - 2));
    const bool array_second =
        method == "__call__" && inputs.size() == 2 && !is_array(inputs[0]) && is_array(inputs[1]);
    const ReflectedOperator* op = nullptr;
    for (const ReflectedOperator& candidate : kOperators)
      if (candidate.ufunc == name) op = &candidate;
    if (array_second && op != nullptr && kwnames == nullptr)
      return reflected(*op, inputs[0], inputs[1]);
    std::string note;
    if (array_second && op != nullptr && op->in_place != nullptr &&
        is_output_of(out_argument(args, nargs, kwnames), inputs[0])) {
      note = in_place_note(op->in_place);
    } else {
      PyObject* divisor = inputs.size() == 2 && !is_array(inputs[1]) ? inputs[1] : Py_None;
      note = ufunc_note(name, method, inputs.size(), divisor);
    }
    raise_noted(PyExc_TypeError, note.c_str(),
                "operand '{}' does not support ufuncs (__array_ufunc__=None)",
                Py_TYPE(self)->tp_name);
  });
}

// The Array's __array_ufunc__ as seen from an instance: None. NumPy's own
// operators and ufuncs look the attribute up on the type and call the method;
// code that emulates NumPy's deferral in Python (numpy.ma, NumPy's
// NDArrayOperatorsMixin, pandas) reads it from the instance, and so keeps
// deferring to the Array's reflected operators as when it was None.
struct ClassOnly {
  PyObject_HEAD PyObject* method;
};

PyObject* class_only_get(PyObject* self, PyObject* instance, PyObject*) {
  if (instance != nullptr && instance != Py_None) Py_RETURN_NONE;
  return Py_NewRef(reinterpret_cast<ClassOnly*>(self)->method);
}

void class_only_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  Py_XDECREF(reinterpret_cast<ClassOnly*>(self)->method);
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot class_only_slots[] = {{Py_tp_descr_get, reinterpret_cast<void*>(class_only_get)},
                                  {Py_tp_dealloc, reinterpret_cast<void*>(class_only_dealloc)},
                                  {0, nullptr}};

PyType_Spec class_only_spec = {
    "nuv._ClassOnly", sizeof(ClassOnly), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    class_only_slots};

}  // namespace

void hide_array_ufunc_from_instances(PyTypeObject* array) {
  static PyTypeObject* class_only =
      reinterpret_cast<PyTypeObject*>(checked(PyType_FromSpec(&class_only_spec)).release());
  PyObject* method = PyDict_GetItemString(array->tp_dict, "__array_ufunc__");
  if (method == nullptr) contract_violation("the Array has no __array_ufunc__ to hide");
  Ref wrapped = checked(PyType_GenericAlloc(class_only, 0));
  reinterpret_cast<ClassOnly*>(wrapped.get())->method = Py_NewRef(method);
  // The class is immutable, so the attribute goes into its dictionary directly.
  if (PyDict_SetItemString(array->tp_dict, "__array_ufunc__", wrapped.get()) != 0)
    throw PyErrorSet{};
  PyType_Modified(array);
}

NUV_ARRAY_MEMBER(as_float, refusing_slot_member("__float__", Py_nb_float, array_float,
                                                "Refused: an Array has no value until read."));
NUV_ARRAY_MEMBER(as_int, refusing_slot_member("__int__", Py_nb_int, array_int,
                                              "Refused: an Array has no value until read."));
NUV_ARRAY_MEMBER(format, refusing_method_member(
                             "__format__", array_format,
                             "str(a) for an empty format; other formats are refused: an Array "
                             "has no value until read."));
NUV_ARRAY_MEMBER(iterate, refusing_slot_member("__iter__", Py_tp_iter, array_iter,
                                               "Refused: an Array is read, not iterated."));
NUV_ARRAY_MEMBER(remainder, refusing_slot_member("__mod__", Py_nb_remainder, array_remainder,
                                                 "Refused: nuv has no remainder."));
NUV_ARRAY_MEMBER(matmul, refusing_slot_member("__matmul__", Py_nb_matrix_multiply, array_matmul,
                                              "Refused: nuv has no matrix product."));
NUV_ARRAY_MEMBER(array_ufunc,
                 refusing_method_member(
                     "__array_ufunc__", array_ufunc,
                     "NumPy's operators with an Array on the right give the Array's reflected\n"
                     "operator; every other ufunc call is refused with TypeError."));

}  // namespace nuv::py
