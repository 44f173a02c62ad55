// isclose as a module function.
#include "nuv/ops/cmp/isclose.hpp"
#include "ops/common/dispatch.hpp"
#include "ops/common/operand.hpp"
#include "records/operation.hpp"

namespace nuv::py {

namespace {

// The tolerances are converted before the operands, so their errors come first.
constexpr auto table = ops::cmp::isclose::dispatch_table;

// Registers isclose and runs it: the kernel turns the two tolerances into numbers, packs them into
// IsCloseArgs and dispatches the operands over the table. Braced initialisation evaluates from
// left to right, so when both tolerances are bad the error is the one for `rtol`. Each tolerance
// keeps its own category here, which lets a complex `atol` reach the dispatch intact.
Ref isclose_kernel(Arguments arguments) {
  ops::cmp::isclose::IsCloseArgs args{number_from_any(arguments[2]), number_from_any(arguments[3])};
  return dispatch_binary(table(), arguments[0], arguments[1], std::move(args));
}

// The order fixes the indexes the kernel reads: 0 and 1 are the operands, 2 is `rtol`, 3 is
// `atol`. No default is given for either tolerance.
constexpr std::array kIscloseParams{
    records::positional("a", records::any_type), records::positional("b", records::any_type),
    records::positional("rtol", records::any_type), records::positional("atol", records::any_type)};

}  // namespace

// An example of the documented rule: for a = 10, b = 11.4, rtol = 0.1 and atol = 0.5 the limit is
// max(0.5, 1.14) = 1.14, so a difference of 1.4 is not close, while NumPy's sum of 1.64 would
// accept it.
NUV_FUNCTION(isclose, Comparison, {isclose_kernel, kIscloseParams, table_types<table>},
             "Element-wise approximate equality test, analogous to `numpy.isclose`.\n\n"
             "An element pair is close when |a - b| is at most the larger of `atol` and\n"
             "`rtol` times the larger of |a| and |b| (the two tests are not added, unlike\n"
             "NumPy's atol + rtol * |b|, and the test is symmetric in a and b). Equal values\n"
             "are close, equal infinities included; an infinity is close to nothing else; a\n"
             "NaN on either side gives False. Supported types: {types, wrapped}; "
             "other operands are promoted (bool, u8 and i8 to f16, 16-bit\n"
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
             "    array([ True,  True, False])");

}  // namespace nuv::py
