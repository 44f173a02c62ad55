// clamp as a module function and as an Array method.
#include <array>

#include "array.hpp"
#include "nuv/ops/cmp/clamp.hpp"
#include "ops/as_array.hpp"
#include "ops/common/dispatch.hpp"
#include "ops/common/operand.hpp"
#include "records/operation.hpp"

namespace nuv::py {

namespace {

constexpr std::array kClampParams{
    records::positional("array", records::any_type),
    records::positional("min", records::optional<records::any_type>, &records::kNone),
    records::positional("max", records::optional<records::any_type>, &records::kNone)};

// `min` and `max` as given (null or None when absent). With neither,
// asarray(array); otherwise a new lazy Array of the array's own type with
// every element limited.
Ref clamp(Arguments arguments) {
  PyObject* array = arguments[0];
  PyObject* min = arguments[1];
  PyObject* max = arguments[2];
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

}  // namespace

// Listed among the reductions in __all__ and the stubs, where it has always
// stood: the section orders __all__, so moving it would reorder the module.
NUV_FUNCTION(clamp, Reduction, {clamp, kClampParams, table_types<ops::cmp::clamp::dispatch_table>},
             "Clamps each element to the range `[min, max]`.\n\n"
             "A bound that is missing (or None) is not applied; with neither bound the array\n"
             "is returned unchanged, as `asarray` gives it (an Array is the same object).\n"
             "Supported types: {types};\n"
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
             "    array([0. , 0.5, 1. ])",
             {"Clamps each element to the range `[min, max]`. See [`nuv.clamp()`][nuv.clamp]."}, {},
             66, {"clip", 4});

}  // namespace nuv::py
