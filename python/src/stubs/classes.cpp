// Stub records of the classes Array and ReadContext, their methods and
// properties, the module's __version__ and its docstring.
#include "archive.hpp"
#include "array.hpp"
#include "codec.hpp"
#include "lib.hpp"
#include "ops/astype.hpp"
#include "ops/bitwise.hpp"
#include "ops/clamp.hpp"
#include "ops/cmp.hpp"
#include "ops/complex.hpp"
#include "ops/logical1.hpp"
#include "ops/op1.hpp"
#include "ops/op2.hpp"
#include "ops/reduction.hpp"
#include "ops/shape_ops.hpp"
#include "stubs/types.hpp"

namespace nuv::py {

extern const std::source_location array_type_source;
extern const std::source_location read_context_type_source;

namespace stubs {
namespace {

// Operators and protocol methods, which the interpreter documents generically.
constexpr const char* kLenDoc = "The first extent; ValueError for a zero-dimensional array.";
constexpr const char* kGetItemDoc =
    "Decodes the region that a basic index selects into a new NumPy array, as\n"
    "`numpy(index)` does.";
constexpr const char* kTextDoc = "The text form, Array(shape=(...), dtype=...).";
constexpr const char* kBoolDoc =
    "The truth value of the one element; ValueError for any other size, as NumPy.";

constexpr std::array kNoParams = std::array<Param, 0>{};
constexpr std::array kOtherParams{positional("other", any_type)};
constexpr std::array kExponentParams{positional("exponent", any_type)};
constexpr std::array kPowSlotParams{positional("exponent", any_type),
                                    positional("modulo", optional<any_type>, &kNone)};
constexpr std::array kRpowSlotParams{positional("base", any_type),
                                     positional("modulo", optional<any_type>, &kNone)};
constexpr std::array kNumpyParams{positional("index", optional<any_type>, &kNone),
                                  keyword("context", optional<read_context_class>, &kNone)};
constexpr std::array kIndexParams{positional("index", any_type)};
constexpr std::array kArrayProtocolParams{positional("dtype", optional<any_type>, &kNone),
                                          positional("copy", optional<bool_type>, &kNone)};
constexpr std::array kCompactMethodParams{keyword("params", optional<dict_type>, &kNone),
                                          keyword("context", optional<read_context_class>, &kNone)};

constexpr DocRef doc_of(const PyMethodDef& def) {
  return {&def.ml_doc, nullptr};
}
constexpr DocRef doc_of(const char* const& text) {
  return {&text, nullptr};
}
constexpr DocRef summary_of(const PyMethodDef& def) {
  return {nullptr, &def};
}

constexpr MethodRecord method(const char* name, std::span<const Param> params, DocRef doc,
                              TypeFn returns = array_class) {
  return {name, params, returns, doc, MethodKind::Instance};
}

constexpr std::array kArrayGetters{
    GetterRecord{"shape", tuple_type, doc_of(array_shape_doc)},
    GetterRecord{"ndim", int_type, doc_of(array_ndim_doc)},
    GetterRecord{"size", int_type, doc_of(array_size_doc)},
    GetterRecord{"dtype", numpy_dtype, doc_of(array_dtype_doc)},
    GetterRecord{"T", array_class, doc_of(array_T_doc)},
    GetterRecord{"real", array_class, doc_of(array_real_doc)},
    GetterRecord{"imag", array_class, doc_of(array_imag_doc)},
};

constexpr std::array kArrayMethods{
    method("__len__", kNoParams, doc_of(kLenDoc), int_type),
    method("numpy", kNumpyParams, doc_of(array_numpy_doc), numpy_array),
    method("__getitem__", kIndexParams, doc_of(kGetItemDoc), numpy_array),
    method("__array__", kArrayProtocolParams, doc_of(array_array_doc), numpy_array),
    method("__bool__", kNoParams, doc_of(kBoolDoc), bool_type),
    method("read_ctx", kNoParams, doc_of(array_read_ctx_doc), read_context_class),
    method("compact", kCompactMethodParams, doc_of(array_compact_doc)),
    method("__str__", kNoParams, doc_of(kTextDoc), str_type),
    method("__repr__", kNoParams, doc_of(kTextDoc), str_type),
    method("write_to", after_receiver(kWriteParams), doc_of(kArrayWriteToDoc), none_type),
    method("add", kOtherParams, doc_of(array_add_def)),
    method("__add__", kOtherParams, doc_of(array_add_def)),
    method("__radd__", kOtherParams, doc_of(array_add_def)),
    method("subtract", kOtherParams, doc_of(array_subtract_def)),
    method("__sub__", kOtherParams, doc_of(array_subtract_def)),
    method("__rsub__", kOtherParams, doc_of(array_subtract_def)),
    method("multiply", kOtherParams, doc_of(array_multiply_def)),
    method("__mul__", kOtherParams, doc_of(array_multiply_def)),
    method("__rmul__", kOtherParams, doc_of(array_multiply_def)),
    method("divide", kOtherParams, doc_of(array_divide_def)),
    method("__truediv__", kOtherParams, doc_of(array_divide_def)),
    method("__rtruediv__", kOtherParams, doc_of(array_divide_def)),
    method("__floordiv__", kOtherParams, summary_of(floor_divide_def)),
    method("__rfloordiv__", kOtherParams, summary_of(floor_divide_def)),
    method("pow", kExponentParams, doc_of(array_pow_def)),
    method("__pow__", kPowSlotParams, doc_of(array_pow_def)),
    method("__rpow__", kRpowSlotParams, doc_of(array_pow_def)),
    method("negative", kNoParams, doc_of(array_negative_def)),
    method("__neg__", kNoParams, doc_of(array_negative_def)),
    method("abs", kNoParams, doc_of(array_abs_def)),
    method("__abs__", kNoParams, doc_of(array_abs_def)),
    method("exp", kNoParams, doc_of(array_exp_def)),
    method("sqrt", kNoParams, doc_of(array_sqrt_def)),
    method("square", kNoParams, doc_of(array_square_def)),
    method("ceil", kNoParams, doc_of(array_ceil_def)),
    method("floor", kNoParams, doc_of(array_floor_def)),
    method("round", kNoParams, doc_of(array_round_def)),
    method("__and__", kOtherParams, summary_of(bitwise_and_def)),
    method("__rand__", kOtherParams, summary_of(bitwise_and_def)),
    method("__or__", kOtherParams, summary_of(bitwise_or_def)),
    method("__ror__", kOtherParams, summary_of(bitwise_or_def)),
    method("__xor__", kOtherParams, summary_of(bitwise_xor_def)),
    method("__rxor__", kOtherParams, summary_of(bitwise_xor_def)),
    method("__invert__", kNoParams, summary_of(bitwise_not_def)),
    method("__lshift__", kOtherParams, summary_of(bitwise_left_shift_def)),
    method("__rlshift__", kOtherParams, summary_of(bitwise_left_shift_def)),
    method("__lt__", kOtherParams, summary_of(less_def)),
    method("__le__", kOtherParams, summary_of(less_equal_def)),
    method("__gt__", kOtherParams, summary_of(greater_def)),
    method("__ge__", kOtherParams, summary_of(greater_equal_def)),
    method("__eq__", kOtherParams, summary_of(equal_def)),
    method("__ne__", kOtherParams, summary_of(not_equal_def)),
    method("all", after_receiver(kReduceParams), doc_of(array_all_def)),
    method("any", after_receiver(kReduceParams), doc_of(array_any_def)),
    method("max", after_receiver(kReduceParams), doc_of(array_max_def)),
    method("min", after_receiver(kReduceParams), doc_of(array_min_def)),
    method("argmax", after_receiver(kArgReduceParams), doc_of(array_argmax_def)),
    method("argmin", after_receiver(kArgReduceParams), doc_of(array_argmin_def)),
    method("sum", after_receiver(kReduceParams), doc_of(array_sum_def)),
    method("mean", after_receiver(kReduceParams), doc_of(array_mean_def)),
    method("prod", after_receiver(kReduceParams), doc_of(array_prod_def)),
    method("std", after_receiver(kSpreadParams), doc_of(array_std_def)),
    method("var", after_receiver(kSpreadParams), doc_of(array_var_def)),
    method("astype", after_receiver(kAstypeParams), doc_of(array_astype_doc)),
    method("reshape", after_receiver(kShapeParams), doc_of(array_reshape_doc)),
    method("flatten", kNoParams, doc_of(array_flatten_doc)),
    method("permute_axes", after_receiver(kPermuteParams), doc_of(array_permute_axes_doc)),
    method("broadcast", after_receiver(kShapeParams), doc_of(array_broadcast_doc)),
    method("slice", after_receiver(kSliceParams), doc_of(array_slice_doc)),
    method("squeeze", after_receiver(kOptionalAxesParams), doc_of(array_squeeze_doc)),
    method("unsqueeze", after_receiver(kAxisParams), doc_of(array_unsqueeze_doc)),
    method("repeat", after_receiver(kRepeatParams), doc_of(array_repeat_doc)),
    method("flip", after_receiver(kOptionalAxesParams), doc_of(array_flip_doc)),
    method("roll", after_receiver(kRollParams), doc_of(array_roll_doc)),
    method("tile", after_receiver(kTileParams), doc_of(array_tile_doc)),
    method("sin", kNoParams, doc_of(array_sin_def)),
    method("cos", kNoParams, doc_of(array_cos_def)),
    method("tan", kNoParams, doc_of(array_tan_def)),
    method("asin", kNoParams, doc_of(array_asin_def)),
    method("acos", kNoParams, doc_of(array_acos_def)),
    method("atan", kNoParams, doc_of(array_atan_def)),
    method("log", after_receiver(kLogParams), doc_of(array_log_def)),
    method("clamp", after_receiver(kClampParams), doc_of(array_clamp_def)),
    method("sign", kNoParams, doc_of(array_sign_def)),
    method("is_finite", kNoParams, doc_of(array_is_finite_def)),
    method("is_infinite", kNoParams, doc_of(array_is_infinite_def)),
    method("is_nan", kNoParams, doc_of(array_is_nan_def)),
    method("insert_axis", after_receiver(kAxisParams), doc_of(array_insert_axis_doc)),
    method("remove_axis", after_receiver(kAxisParams), doc_of(array_remove_axis_doc)),
};

constexpr std::array kReadContextMethods{
    MethodRecord{"__new__", kNoParams, read_context_class, doc_of(read_context_doc),
                 MethodKind::Constructor},
};

const char* module_docstring() {
  return module_doc;
}

constinit ClassRecord array_record{"nuv", "Array", doc_of(array_doc), 0, array_type};
constinit ClassRecord read_context_record{"nuv", "ReadContext", doc_of(read_context_doc), 0,
                                          read_context_type};
constinit MethodsRecord array_methods_record{array_type, kArrayGetters, kArrayMethods,
                                             &array_type_source};
constinit MethodsRecord read_context_methods_record{
    read_context_type, {}, kReadContextMethods, &read_context_type_source};
constinit VariableRecord version_record{"__version__", "nuv", str_type};
constinit ModuleDocRecord module_doc_record{"nuv", module_docstring};

const Pushed<ClassRecord> array_pushed{array_record};
const Pushed<ClassRecord> read_context_pushed{read_context_record};
const Pushed<MethodsRecord> array_methods_pushed{array_methods_record};
const Pushed<MethodsRecord> read_context_methods_pushed{read_context_methods_record};
const Pushed<VariableRecord> version_pushed{version_record};
const Pushed<ModuleDocRecord> module_doc_pushed{module_doc_record};

}  // namespace
}  // namespace stubs
}  // namespace nuv::py
