// Operand conversion: arrays pass, Python numbers become weak scalars, NumPy
// scalars strict ones, and everything else a zero-copy view of NumPy memory;
// then the dispatch protocol over the converted operands.
#include "ops/common/operand.hpp"

#include <concepts>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "array.hpp"
#include "dtype.hpp"
#include "nuv/element_type.hpp"
#include "nuv/ops/cast.hpp"
#include "nuv/ops/common/dispatch.hpp"
#include "nuv/storage/plain.hpp"
#include "nuv/storage/scalar.hpp"
#include "nuv/util/checked.hpp"
#include "nuv/util/half.hpp"
#include "util/axis.hpp"
#include "util/error.hpp"
#include "util/numpy_api.hpp"

namespace nuv::py {

namespace {

using K = DtypeScalarKind;
using C = ScalarCategory;

// Turns Python values into operands and operands into the storage an operation reads. A value
// becomes either an array or a scalar, which holds a category, a precision and a 64-bit payload.
// Python numbers are weak, meaning their precision is left open, while NumPy scalars keep their
// width. Dispatch first asks for an operand's rank to choose a type, then calls dispatch_convert,
// which range-checks weak integers, builds the array and casts it. Failed Python calls leave the
// interpreter's error set and unwind as a C++ exception.
struct KindClass {
  C category;
  std::uint8_t precision;
};

// A bool has no width of its own: it is always kWeak.
constexpr std::pair<K, KindClass> kKindClasses[] = {
    {K::I8, {C::Signed, 0}},          {K::I16, {C::Signed, 1}},    {K::I32, {C::Signed, 2}},
    {K::I64, {C::Signed, 3}},         {K::U8, {C::Unsigned, 0}},   {K::U16, {C::Unsigned, 1}},
    {K::U32, {C::Unsigned, 2}},       {K::U64, {C::Unsigned, 3}},  {K::F16, {C::Float, 1}},
    {K::F32, {C::Float, 2}},          {K::F64, {C::Float, 3}},     {K::ComplexF32, {C::Complex, 2}},
    {K::ComplexF64, {C::Complex, 3}}, {K::Bool, {C::Bool, kWeak}},
};

// A linear search of the table, which constant_kind reads in the other direction. Each pair of
// category and precision must therefore stay unique.
KindClass classify(DtypeScalarKind kind) {
  for (const auto& [k, cls] : kKindClasses) {
    if (k == kind) return cls;
  }
  contract_violation("unknown scalar kind");
}

// The type of a scalar's constant: its own, or the widest of its category for
// a Python number.
DtypeScalarKind constant_kind(const ScalarOperand& scalar) {
  const C category = scalar.value.category;
  // A weak number takes precision 3, the 64-bit row: a Python int gives I64 and a float F64. Bool
  // is exempt because its table row itself holds kWeak, and 3 would match nothing.
  const std::uint8_t precision =
      category == C::Bool || scalar.precision != kWeak ? scalar.precision : 3;
  for (const auto& [kind, cls] : kKindClasses) {
    if (cls.category == category && cls.precision == precision) return kind;
  }
  contract_violation("no scalar kind of that category and width");
}

double float_of(PyObject* obj, bool single) {
  const double v = PyFloat_AsDouble(obj);
  // -1.0 is both a legal value and the error mark, so only the pending exception tells them apart.
  if (v == -1.0 && PyErr_Occurred()) throw PyErrorSet{};
  return single ? static_cast<double>(static_cast<float>(v)) : v;
}

double float_attribute(PyObject* obj, const char* name, bool single) {
  const Ref attribute = checked(PyObject_GetAttrString(obj, name));
  return float_of(attribute.get(), single);
}

// A zero-dimensional NumPy array of a scalar kind, read through its item().
ScalarOperand scalar_from_item(PyObject* array, DtypeScalarKind kind) {
  // item() yields a native Python object, so a scalar in foreign byte order needs no swap here.
  const Ref item = checked(PyObject_CallMethod(array, "item", nullptr));
  const KindClass cls = classify(kind);
  ScalarOperand out;
  out.value.category = cls.category;
  out.precision = cls.precision;
  switch (cls.category) {
    case C::Bool: {
      const int truth = PyObject_IsTrue(item.get());
      if (truth < 0) throw PyErrorSet{};
      out.value.integer = static_cast<std::uint64_t>(truth);
      break;
    }
    case C::Signed: {
      const long long v = PyLong_AsLongLong(item.get());
      if (v == -1 && PyErr_Occurred()) throw PyErrorSet{};
      // Stored in two's complement: -1 becomes 2^64 - 1, and readers cast it back according to the
      // category.
      out.value.integer = static_cast<std::uint64_t>(v);
      break;
    }
    case C::Unsigned: {
      const unsigned long long v = PyLong_AsUnsignedLongLong(item.get());
      if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PyErrorSet{};
      out.value.integer = v;
      break;
    }
    case C::Float:
      // F16 goes through float too, which holds every half value exactly.
      out.value.real = float_of(item.get(), kind != K::F64);
      break;
    case C::Complex:
      out.value.real = float_attribute(item.get(), "real", kind == K::ComplexF32);
      out.value.imag = float_attribute(item.get(), "imag", kind == K::ComplexF32);
      break;
  }
  return out;
}

// The stride of axis k as the view takes it. Only an axis longer than 1 is ever
// stepped along, so a negative stride elsewhere is harmless and read as 0.
std::uint64_t view_stride(PyArrayObject* r, int k) {
  const npy_intp stride = PyArray_STRIDES(r)[k];
  // For example, x[::-1][:1] has one element but keeps its negative stride. It is accepted,
  // because that stride is never used.
  if (PyArray_DIMS(r)[k] <= 1) return stride < 0 ? 0 : static_cast<std::uint64_t>(stride);
  if (stride < 0) {
    raise_noted(PyExc_OverflowError,
                "Pass numpy.ascontiguousarray(x), a copy in forward order, or reverse lazily: "
                "nuv.flip(nuv.asarray(forward), axis) for forward[::-1] along that axis.",
                "Negative strides are not supported");
  }
  return static_cast<std::uint64_t>(stride);
}

// The plain view over a NumPy array's memory, which it keeps exported.
nuv::Array view_of(Ref array, Dtype dtype) {
  auto* r = reinterpret_cast<PyArrayObject*>(array.get());
  const int ndim = PyArray_NDIM(r);
  // Checked before the loops below fill shape and strides.
  check_ndim(static_cast<std::uint64_t>(ndim));
  DimDyn shape, strides;
  for (int k = 0; k < ndim; ++k) {
    shape.push_back(static_cast<std::uint64_t>(PyArray_DIMS(r)[k]));
    strides.push_back(view_stride(r, k));
  }
  // NumPy bounds its own sizes, but nothing downstream should rely on that.
  const auto count = try_product(shape);
  // Two products can overflow, the element count and then the byte count, so each is checked.
  if (!count || !checked_mul(*count, dtype.itemsize())) {
    raise(PyExc_ValueError, "array of shape {} with {}-byte items is too large",
          shape_text(shape.span()), dtype.itemsize());
  }
  if (!dtype_is_native(PyArray_DESCR(r))) {
    // The core reads little-endian values only: swap into a native copy.
    const Ref descr = checked(PyObject_GetAttrString(array.get(), "dtype"));
    const Ref native = checked(PyObject_CallMethod(descr.get(), "newbyteorder", "s", "="));
    array = checked(PyObject_CallMethod(array.get(), "astype", "O", native.get()));
    r = reinterpret_cast<PyArrayObject*>(array.get());
    // The copy has its own layout: a big-endian i4 slice x[::2] has stride 8, its compact copy 4.
    // The shape is unchanged and is kept.
    strides.clear();
    for (int k = 0; k < ndim; ++k)
      strides.push_back(view_stride(r, k));
  }
  // Taken only now, because after a swap `array` is the native copy. Owner and data pointer must
  // come from the same object, or the view could outlive its memory.
  auto owner = BufferExport::make(array.get());
  const auto* data = static_cast<const std::byte*>(PyArray_DATA(r));
  return nuv::Array(storage::make_any<storage::Plain>(std::move(owner), data, shape.span(),
                                                      strides.span(), std::move(dtype)));
}

// Anything NumPy's asarray takes (NumPy scalars included).
Operand from_numpy(PyObject* obj) {
  Ref array = checked(PyObject_CallOneArg(numpy_items().asarray, obj));
  // The casts to PyArrayObject below are valid only for a real ndarray.
  if (!PyArray_Check(array.get())) {
    raise(PyExc_TypeError, "numpy.asarray returned {}, not an array",
          Py_TYPE(array.get())->tp_name);
  }
  auto* r = reinterpret_cast<PyArrayObject*>(array.get());
  Dtype dtype = dtype_from_numpy(PyArray_DESCR(r), DtypeUse::Data);
  if (PyArray_NDIM(r) == 0) {
    // A zero-dimensional array becomes a strict scalar like a NumPy scalar. If its dtype has no
    // plain kind, it stays a view.
    if (const auto kind = dtype.plain_kind()) return Operand(scalar_from_item(array.get(), *kind));
  }
  return Operand(view_of(std::move(array), std::move(dtype)));
}

ScalarOperand weak(C category) {
  ScalarOperand out;
  out.value.category = category;
  out.precision = kWeak;
  return out;
}

template <class T>
storage::ArrayStorageAny constant(T value, const DimDyn& shape) {
  return storage::Scalar::make<T>(value, shape.span());
}

}  // namespace

Operand Operand::from_any_impl(PyObject* obj, bool scalar_only) {
  // With scalar_only an Array skips this branch, matches none of the number types and ends at the
  // TypeError below.
  if (!scalar_only && is_array(obj)) return Operand(core_array(obj));
  // Must precede the Python number tests: numpy.float64 is a subclass of float, and would
  // otherwise become weak and lose its width.
  const int numpy_scalar = PyObject_IsInstance(obj, numpy_items().generic);
  if (numpy_scalar < 0) throw PyErrorSet{};
  if (numpy_scalar) return from_numpy(obj);
  // Must precede the int test, since bool is a subclass of int.
  if (PyBool_Check(obj)) {
    ScalarOperand out = weak(C::Bool);
    out.value.integer = obj == Py_True;
    return Operand(out);
  }
  if (PyLong_Check(obj)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (v == -1 && PyErr_Occurred()) throw PyErrorSet{};
    if (overflow == 0) {
      ScalarOperand out = weak(C::Signed);
      out.value.integer = static_cast<std::uint64_t>(v);
      return Operand(out);
    }
    // Values from 2^63 to 2^64 - 1 fit only the unsigned category. Those below -2^63 skip this
    // block and go straight to the error.
    if (overflow > 0) {
      const unsigned long long u = PyLong_AsUnsignedLongLong(obj);
      if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
        ScalarOperand out = weak(C::Unsigned);
        out.value.integer = u;
        return Operand(out);
      }
      // Drops CPython's own OverflowError so that the message below replaces it.
      PyErr_Clear();
    }
    raise(PyExc_OverflowError, "Integer value is too large to fit in 64 bits");
  }
  if (PyFloat_Check(obj)) {
    ScalarOperand out = weak(C::Float);
    out.value.real = float_of(obj, false);
    return Operand(out);
  }
  if (PyComplex_Check(obj)) {
    ScalarOperand out = weak(C::Complex);
    const Py_complex c = PyComplex_AsCComplex(obj);
    if (c.real == -1.0 && PyErr_Occurred()) throw PyErrorSet{};
    out.value.real = c.real;
    out.value.imag = c.imag;
    return Operand(out);
  }
  // A zero-dimensional ndarray is not a numpy.generic, so numpy.array(1.0) is refused here while
  // numpy.float64(1.0) was accepted above.
  if (scalar_only) raise(PyExc_TypeError, "expected a scalar value");
  return from_numpy(obj);
}

storage::ArrayStorageAny Operand::into_array() && {
  if (auto* array = std::get_if<nuv::Array>(&value_)) return array->storage();
  const ScalarOperand& s = std::get<ScalarOperand>(value_);
  const ScalarValue& v = s.value;
  return visit_scalar_kind(constant_kind(s), [&]<class T>(Ty<T>) {
    // Narrow integers keep their low bits: exact for values that came from a
    // NumPy scalar of that width.
    if constexpr (std::same_as<T, bool>) {
      return constant<bool>(v.integer != 0, s.shape);
    } else if constexpr (std::integral<T>) {
      // An i8 scalar of -1 is held as 2^64 - 1; its low eight bits, 0xFF, give -1 again.
      return constant(static_cast<T>(v.integer), s.shape);
    } else if constexpr (std::same_as<T, Half>) {
      // Reached only by strict F16 scalars, as a weak float is built as F64. The value began as a
      // half, so passing through float loses nothing.
      return constant(f32_to_f16(static_cast<float>(v.real)), s.shape);
    } else if constexpr (std::floating_point<T>) {
      return constant(static_cast<T>(v.real), s.shape);
    } else {
      using Part = decltype(T{}.re);
      return constant(T{static_cast<Part>(v.real), static_cast<Part>(v.imag)}, s.shape);
    }
  });
}

ops::cmp::Number number_from_any(PyObject* obj) {
  Operand operand = Operand::from_any_impl(obj, true);
  const ScalarOperand* scalar = operand.scalar();
  // A NumPy scalar whose dtype has no plain kind comes back as a view, even with scalar_only.
  if (scalar == nullptr) raise(PyExc_TypeError, "expected a scalar value");
  const ScalarValue& value = scalar->value;
  switch (value.category) {
    case ScalarCategory::Bool:
      return value.integer != 0;
    case ScalarCategory::Unsigned:
      return value.integer;
    case ScalarCategory::Signed:
      // Without the cast back to signed, -1 would be returned as 18446744073709551615.
      return static_cast<std::int64_t>(value.integer);
    case ScalarCategory::Float:
      return value.real;
    case ScalarCategory::Complex:
      return Complex<double>{value.real, value.imag};
  }
  contract_violation("unknown scalar category");
}

Dtype dtype_argument(PyObject* dtype) {
  PyArray_Descr* descr = nullptr;
  if (PyArray_DescrConverter2(dtype, &descr) != NPY_SUCCEED) throw_error_set();
  // The converter takes None as "no dtype"; a cast needs one.
  if (descr == nullptr) raise(PyExc_TypeError, "dtype must be a data type, not None");
  // The converter hands over a new reference; owning it here releases it even if dtype_from_numpy
  // throws.
  const Ref owned = Ref::steal(reinterpret_cast<PyObject*>(descr));
  return dtype_from_numpy(descr, DtypeUse::CastTarget);
}

nuv::Array astype_impl(nuv::Array array, const Dtype& target) {
  const Dtype source = array.dtype();
  auto cast = ops::cast::cast_to(array.storage(), target);
  // An empty result means that the core has no such cast.
  if (!cast) {
    raise(PyExc_TypeError, "Unsupported cast from {} to {}", dtype_text(source),
          dtype_text(target));
  }
  return nuv::Array(*std::move(cast));
}

ops::common::RankPrecision dispatch_rank(const Operand& operand) {
  if (const ScalarOperand* scalar = operand.scalar()) {
    // The category's numeric value serves directly as the rank, so reordering ScalarCategory would
    // change promotion.
    return {static_cast<std::uint8_t>(scalar->value.category), scalar->precision};
  }
  return ops::common::dtype_rank_precision(operand.array()->dtype());
}

std::string dispatch_type_name(const Operand& operand) {
  if (operand.scalar() != nullptr) {
    return std::string(ops::common::scalar_operand_name(dispatch_rank(operand)));
  }
  return operand.array()->dtype().text();
}

namespace {

// A Python int must fit the integer type dispatch chose for it, as in NumPy 2:
// keeping its low bits would silently compute with another number.
void check_weak_int_fits(const ScalarOperand& scalar, DtypeScalarKind target) {
  const ScalarValue& v = scalar.value;
  const bool is_signed = v.category == ScalarCategory::Signed;
  // Strict scalars, floats, complex numbers and bools are exempt.
  if (scalar.precision != kWeak || !(is_signed || v.category == ScalarCategory::Unsigned)) return;
  visit_scalar_kind(target, [&]<class T>(Ty<T>) {
    if constexpr (std::integral<T> && !std::same_as<T, bool>) {
      const auto as_signed = static_cast<std::int64_t>(v.integer);
      // in_range compares by value across signedness, so -1 is rejected for u64. For u8, 200
      // passes and 300 raises "Python integer 300 out of bounds for uint8". Float, complex and
      // bool targets skip the test.
      if (is_signed ? std::in_range<T>(as_signed) : std::in_range<T>(v.integer)) return;
      const std::string value =
          is_signed ? fmt::format("{}", as_signed) : fmt::format("{}", v.integer);
      raise(PyExc_OverflowError, "Python integer {} out of bounds for {}int{}", value,
            std::is_signed_v<T> ? "" : "u", 8 * sizeof(T));
    }
  });
}

}  // namespace

storage::ArrayStorageAny dispatch_convert(Operand&& operand, DtypeScalarKind target) {
  // Must run before into_array, which consumes the operand and turns a weak int into a plain
  // 64-bit constant, after which the cast could no longer tell that it was weak.
  if (const ScalarOperand* scalar = operand.scalar()) check_weak_int_fits(*scalar, target);
  nuv::Array array(std::move(operand).into_array());
  return astype_impl(std::move(array), Dtype::scalar(target)).storage();
}

}  // namespace nuv::py
