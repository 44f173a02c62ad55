// astype, Array.astype and the cast step of compact.
#include "ops/astype.hpp"

#include "array.hpp"
#include "dtype.hpp"
#include "ops/as_array.hpp"
#include "ops/common/operand.hpp"
#include "records/operation.hpp"
#include "util/error.hpp"
#include "util/numpy_api.hpp"

namespace nuv::py {

namespace {

using enum records::Section;

constexpr std::array kAstypeParams{records::positional("array", records::any_type),
                                   records::positional("dtype", records::any_type)};

Dtype dtype_argument(PyObject* dtype) {
  PyArray_Descr* descr = nullptr;
  if (PyArray_DescrConverter2(dtype, &descr) != NPY_SUCCEED) throw_error_set();
  // The converter takes None as "no dtype"; a cast needs one.
  if (descr == nullptr) raise(PyExc_TypeError, "dtype must be a data type, not None");
  const Ref owned = Ref::steal(reinterpret_cast<PyObject*>(descr));
  return dtype_from_numpy(descr);
}

// A new Array object in every case.
Ref astype(PyObject* array, PyObject* dtype) {
  // The array is converted first, so its errors win over those of `dtype`.
  const Ref converted = asarray(array);
  const Dtype target = dtype_argument(dtype);
  return wrap_array(astype_impl(core_array(converted.get()), target));
}

}  // namespace

nuv::Array cast_for_compact(nuv::Array source, PyObject* dtype) {
  return astype_impl(std::move(source), dtype_argument(dtype));
}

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
             {records::after_receiver(kAstypeParams),
              "Converts the elements to another element type, lazily; see `nuv.astype`."},
             {}, 47);

}  // namespace nuv::py
