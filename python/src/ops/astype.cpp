// astype and Array.astype.
#include "array.hpp"
#include "ops/as_array.hpp"
#include "ops/common/operand.hpp"
#include "records/operation.hpp"
#include "util/error.hpp"

namespace nuv::py {

namespace {

// Registers astype, which turns its first argument into an Array, resolves the target element type
// and wraps a lazy cast in a new Array. No element is converted here; that happens when the result
// is read.
constexpr std::array kAstypeParams{records::positional("array", records::any_type),
                                   records::positional("dtype", records::any_type)};

// A new Array object in every case.
Ref astype(PyObject* array, PyObject* dtype) {
  // The array is converted first, so its errors win over those of `dtype`.
  const Ref converted = asarray(array);
  // Gets no special case for None, so whatever dtype_argument makes of it applies. compact, by
  // contrast, skips its cast when the dtype is None.
  const Dtype target = dtype_argument(dtype);
  // The core array is used through `converted`, which has to outlive this call because it may hold
  // the only reference to a freshly made Array.
  return wrap_array(astype_impl(core_array(converted.get()), target));
}

}  // namespace

// One entry covers the module function and, through the short text in braces, the Array method.
// The documented rules treat integers and floats differently: -1 as i32 wraps to 255 as u8, but
// -1.0 saturates to 0.
NUV_FUNCTION(astype, Conversion, {forward<astype>, kAstypeParams},
             "Converts every element to another scalar element type, lazily.\n\n"
             "Nothing is read until the result is: each read converts the region it asks\n"
             "for. `dtype` is anything numpy.dtype accepts (a dtype, \"float32\", bool,\n"
             "numpy.int16, ...). Casting to the array's own dtype returns a new Array over\n"
             "the same storage. Integers wrap when narrowed; floats convert to integers by\n"
             "truncating toward zero and saturating at the target's limits, with NaN giving\n"
             "0; float16 goes through float32 in both directions; a value converts to bool\n"
             "by testing it against zero. Complex arrays convert only to the other complex\n"
             "type and to bool; other pairs raise TypeError.\n\n"
             "Example:\n\n"
             "    >>> nuv.astype(numpy.array([1.5, -1e10, numpy.nan]), \"int32\").numpy()\n"
             "    array([          1, -2147483648,           0], dtype=int32)",
             {"Converts the elements to another element type, lazily; see `nuv.astype`."}, {}, 47);

}  // namespace nuv::py
