// clamp entry points over the clamp table.
#include "ops/clamp.hpp"

#include <array>

#include "array.hpp"
#include "nuv/ops/cmp/clamp.hpp"
#include "ops/as_array.hpp"
#include "ops/common/operand.hpp"
#include "ops/number.hpp"
#include "stubs/source.hpp"
#include "util/args.hpp"

namespace nuv::py {

Ref clamp(PyObject* array, PyObject* min, PyObject* max) {
  min = none_as_absent(min);
  max = none_as_absent(max);
  if (min == nullptr && max == nullptr) return asarray(array);
  // The array is converted before the limits, so its errors come first.
  std::array<Operand, 1> operand{Operand::from_any_impl(array, false)};
  ops::cmp::clamp::ClampArgs args;
  if (min != nullptr) args.min = number_from_any(min);
  if (max != nullptr) args.max = number_from_any(max);
  return wrap_array(nuv::Array(ops::common::dispatch_args(ops::cmp::clamp::dispatch_table(),
                                                          std::move(operand), std::move(args))));
}

namespace {

PyObject* clamp_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static const Signature<3> signature{"clamp", {{{"array", true}, {"min"}, {"max"}}}};
    const auto [array, min, max] = signature.bind(args, nargs, kwnames);
    return clamp(array, min, max);
  });
}

PyObject* clamp_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static const Signature<2> signature{"clamp", {{{"min"}, {"max"}}}};
    const auto [min, max] = signature.bind(args, nargs, kwnames);
    return clamp(self, min, max);
  });
}

PyCFunction as_fastcall(PyObject* (*f)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace

NUV_STUB_SOURCE(clamp_def)
PyMethodDef clamp_def = {
    "clamp", as_fastcall(clamp_function), METH_FASTCALL | METH_KEYWORDS,
    "clamp(array, min=None, max=None)\n--\n\n"
    "Clamps each element to the range `[min, max]`.\n\n"
    "A bound that is missing (or None) is not applied; with neither bound the array\n"
    "is returned unchanged, as `asarray` gives it (an Array is the same object).\n"
    "Supported types: bool, u8, i8, u16, i16, u32, i32, u64, i64, f16, f32, f64;\n"
    "the result keeps the array's type, so the bounds are first converted to it. An\n"
    "integer bound for an integer array saturates into the type's range (for u8, -1\n"
    "becomes 0 and 300 becomes 255); other bounds convert as `astype` converts values\n"
    "(floats truncate toward zero and saturate, NaN becomes 0 on integer types and\n"
    "true on bool). NaN elements, and elements compared with a single NaN bound, are\n"
    "left unchanged; -0.0 and +0.0 compare equal. The result is a lazy Array.\n\n"
    "Raises ValueError \"min must be less than or equal to max\" when both bounds are\n"
    "given and, after conversion (saturation included: u8 with 300 and -1), min > max\n"
    "or either is NaN; TypeError for a bound that is not a scalar or is complex;\n"
    "RuntimeError for other element types.\n\n"
    "Example:\n\n"
    "    >>> nuv.clamp(numpy.array([-1.5, 0.5, 3.0]), 0.0, 1.0).numpy()\n"
    "    array([0. , 0.5, 1. ])"};

PyMethodDef array_clamp_def = {
    "clamp", as_fastcall(clamp_method), METH_FASTCALL | METH_KEYWORDS,
    "clamp($self, min=None, max=None)\n--\n\n"
    "Clamps each element to the range `[min, max]`. See [`nuv.clamp()`][nuv.clamp]."};

}  // namespace nuv::py
