// asarray, astype and compact.
#include "ops/as_array.hpp"

#include <optional>

#include "array.hpp"
#include "codec.hpp"
#include "ops/common/operand.hpp"
#include "params.hpp"
#include "records/operation.hpp"
#include "util/args.hpp"
#include "util/error.hpp"

namespace nuv::py {

// Turns any Python value into an Array and builds compact and astype on that step. A value that is
// already an Array passes through, and anything else becomes an operand that a new core array is
// made from. compact then resolves its parameters, adds a lazy cast if a dtype was given, and
// encodes with the GIL released, while astype stops at the lazy cast. The parameter tables and
// NUV_FUNCTION entries register the three operations under the nuv module.
Ref asarray(PyObject* value) {
  if (is_array(value)) return Ref::borrow(value);
  return wrap_array(nuv::Array(Operand::from_any_impl(value, false).into_array()));
}

// Makes the same choice as asarray but gives the core array by value, so no Python object is
// created for an intermediate. For an existing Array the result is a copy of its core array, which
// the caller may move from or reset without touching the Python object.
nuv::Array any_to_core_array(PyObject* value) {
  if (is_array(value)) return core_array(value);
  return nuv::Array(Operand::from_any_impl(value, false).into_array());
}

// Python-side work comes first, while the GIL is held: type checks, conversion, parameters and
// cast. Only the encoding itself runs without it, and its result is wrapped once the GIL is back.
Ref compact(PyObject* array, PyObject* dtype, PyObject* params, PyObject* context,
            const char* call) {
  // Both checks come before the conversion, so a wrong `params` or `context` is reported before an
  // array-like, perhaps a long list, is converted.
  check_optional_type(params, &PyDict_Type, "params", "dict");
  check_optional_type(context, read_context_type(), "context", "ReadContext");
  // Held in an optional so that the callback below can empty it before this function returns.
  std::optional<nuv::Array> source = any_to_core_array(array);
  storage::ArrayParams resolved = resolve_array_params(none_as_absent(params));
  // The cast only wraps the source; elements are converted as the encoder reads them. An unusable
  // dtype therefore raises here, before any block is encoded.
  if (none_as_absent(dtype) != nullptr)
    source = astype_impl(std::move(*source), dtype_argument(dtype));
  // The callback passes its result out through this variable. If encoding throws, the dereference
  // at the end is not reached.
  std::optional<nuv::Array> result;
  run_without_gil(call, none_as_absent(context), [&](storage::ReadContext& ctx) {
    result = source->compact_with(resolved, ctx);
    // Let go of the source as soon as it has been read: for a NumPy input this
    // is the only reference to its view.
    source.reset();
  });
  return wrap_array(std::move(*result));
}

namespace {

// Supplies the call name, which a Python caller does not pass. The method form reaches the same
// body with "Array.compact".
Ref compact_function(PyObject* array, PyObject* dtype, PyObject* params, PyObject* context) {
  return compact(array, dtype, params, context, "nuv.compact");
}

constexpr std::array kValueParams{records::positional("value", records::any_type)};
// Listed in the order of compact_function's parameters. The three optional ones default to None,
// which compact treats like a null pointer.
constexpr std::array kCompactParams{
    records::positional("array", records::any_type),
    records::keyword("dtype", records::optional<records::any_type>, &records::kNone),
    records::keyword("params", records::optional<records::array_params_type>, &records::kNone),
    records::keyword("context", records::optional<records::read_context_class>, &records::kNone)};

}  // namespace

// asarray already takes one object and returns a Ref, so it is registered directly and needs no
// adapter.
NUV_FUNCTION(asarray, Conversion, {forward<asarray>, kValueParams},
             "Converts any array-like into an Array, without copying NumPy memory.\n\n"
             "An Array is returned as it is. A NumPy array (of 1 to 8 dimensions, or of a\n"
             "struct element type) becomes a view that reads the NumPy memory when it is\n"
             "read, so later in-place changes are seen; big-endian data is converted to\n"
             "native order first, which copies it. A Python number becomes a\n"
             "zero-dimensional constant of type bool, i64 (u64 above the i64 range), f64 or\n"
             "Complex<f64>; a NumPy scalar or zero-dimensional array a constant of its own\n"
             "type. Lists, tuples and other objects go through numpy.asarray.\n\n"
             "Example:\n\n"
             "    >>> nuv.asarray([1, 2, 3])\n"
             "    Array(shape=(3), dtype=i64)");

// Registers the adapter, not compact itself, whose fifth parameter is no Python argument.
NUV_FUNCTION(compact, Io, {forward<compact_function>, kCompactParams},
             "Compresses any array-like into a new compressed Array.\n\n"
             "The array is cut into equal blocks, each encoded on its own (shuffle filters,\n"
             "then zstd), so later reads decompress only the blocks they touch. The result\n"
             "keeps no link to its source. The GIL is released while encoding. The blocks\n"
             "of an array made by `compact` are copied, not re-encoded, when the block\n"
             "shape, compression level and filters stay the same.\n\n"
             "`dtype` casts the elements first, as `astype` does; an unsupported cast raises\n"
             "TypeError before anything is read.\n\n"
             "`params` is a dict with any of the keys: block_shape (list of ints),\n"
             "block_shape_tag (list of \"fixed\", \"multiple-of\" or \"any\"), block_size and\n"
             "read_size (bytes), codec (\"zstd\"), compression_level (0 to 19) and filters\n"
             "(list of \"byte-shuffle\" and \"bit-shuffle\", at most 4). Unset values are\n"
             "inherited from a compressed source or chosen from the L1 data cache size: a\n"
             "default block holds about one L1 cache of bytes, more where an axis would\n"
             "otherwise be cut into over 16 blocks, but never more than 16 times that. An\n"
             "array read from an archive gives its block shape and filters; the file does\n"
             "not record the level, which is 3 unless given. Naming any of codec,\n"
             "compression_level and filters sets the other two to their defaults.\n"
             "`context` is an optional ReadContext used to read the source.\n\n"
             "Example:\n\n"
             "    >>> a = nuv.compact(numpy.arange(1_000_000.0), "
             "params={\"compression_level\": 5})\n"
             "    >>> a[10:13]\n"
             "    array([10., 11., 12.])");

namespace {

// Both arguments are required. There is no default for `dtype`, since a conversion without a
// target would have no meaning.
constexpr std::array kAstypeParams{records::positional("array", records::any_type),
                                   records::positional("dtype", records::any_type)};

// A new Array object in every case.
Ref astype(PyObject* array, PyObject* dtype) {
  // The array is converted first, so its errors win over those of `dtype`.
  const Ref converted = asarray(array);
  // None is passed on like any other value, whereas in compact a None dtype means that no cast
  // takes place.
  const Dtype target = dtype_argument(dtype);
  // `converted` keeps the Array alive while its core array is used. Wrapping the result anew
  // leaves an Array passed in as it was, even when the target is its own dtype.
  return wrap_array(astype_impl(core_array(converted.get()), target));
}

}  // namespace

// By the rules in this text an i16 value of 300 wraps to 44 as u8, while a float 300.0 saturates
// to 255. The shorter text in the last braces describes the Array method and points back here.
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
             {"Converts the elements to another element type, lazily; see `nuv.astype`."});

}  // namespace nuv::py
