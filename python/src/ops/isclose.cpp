// isclose entry point over the isclose table.
#include "ops/isclose.hpp"

#include <array>

#include "array.hpp"
#include "nuv/ops/cmp/isclose.hpp"
#include "ops/common/broadcast.hpp"
#include "ops/common/operand.hpp"
#include "ops/number.hpp"
#include "stubs/source.hpp"
#include "util/args.hpp"

namespace nuv::py {

Ref isclose(PyObject* a, PyObject* b, PyObject* rtol, PyObject* atol) {
  ops::cmp::isclose::IsCloseArgs args{number_from_any(rtol), number_from_any(atol)};
  Operand first = Operand::from_any_impl(a, false);
  Operand second = Operand::from_any_impl(b, false);
  auto [x, y] = broadcast_operands(std::move(first), std::move(second));
  std::array<Operand, 2> operands{std::move(x), std::move(y)};
  return wrap_array(nuv::Array(ops::common::dispatch_args(ops::cmp::isclose::dispatch_table(),
                                                          std::move(operands), std::move(args))));
}

namespace {

PyObject* isclose_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static const Signature<4> signature{
        "isclose", {{{"a", true}, {"b", true}, {"rtol", true}, {"atol", true}}}};
    const auto [a, b, rtol, atol] = signature.bind(args, nargs, kwnames);
    return isclose(a, b, rtol, atol);
  });
}

}  // namespace

NUV_STUB_SOURCE(isclose_def)
PyMethodDef isclose_def = {
    "isclose", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(isclose_function)),
    METH_FASTCALL | METH_KEYWORDS,
    "isclose(a, b, rtol, atol)\n--\n\n"
    "Element-wise approximate equality test, analogous to `numpy.isclose`.\n\n"
    "An element pair is close when |a - b| is at most the larger of `atol` and\n"
    "`rtol` times the larger of |a| and |b| (the two tests are not added, unlike\n"
    "NumPy's atol + rtol * |b|, and the test is symmetric in a and b). Equal values\n"
    "are close, equal infinities included; an infinity is close to nothing else; a\n"
    "NaN on either side gives False. Supported types: f16, f32, f64, Complex<f32>,\n"
    "Complex<f64>; other operands are promoted (bool, u8 and i8 to f16, 16-bit\n"
    "integers to f32, wider ones to f64) and shapes broadcast as in NumPy. The\n"
    "tolerances are converted to the element's precision; f16 rounds each step.\n"
    "For complex operands the real and the imaginary parts are tested apart, both\n"
    "with `rtol`; a complex `atol` gives its real part to the real parts and its\n"
    "imaginary part to the imaginary parts. The result is a lazy bool Array.\n\n"
    "Raises TypeError \"a complex can't be cast to a real type for rtol or atol\"\n"
    "for a complex `rtol`, or a complex `atol` with non-complex operands, and\n"
    "TypeError \"expected a scalar value\" for a tolerance that is not a number.\n\n"
    "Example:\n\n"
    "    >>> nuv.isclose(numpy.array([1.0, 1.5, numpy.nan]), 1.0, 0.0, 0.5).numpy()\n"
    "    array([ True,  True, False])"};

}  // namespace nuv::py
