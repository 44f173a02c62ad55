// Stub records of the 88 module functions.
#include "archive.hpp"
#include "ops/as_array.hpp"
#include "ops/astype.hpp"
#include "ops/bitwise.hpp"
#include "ops/clamp.hpp"
#include "ops/cmp.hpp"
#include "ops/complex.hpp"
#include "ops/isclose.hpp"
#include "ops/logical1.hpp"
#include "ops/op1.hpp"
#include "ops/op2.hpp"
#include "ops/reduction.hpp"
#include "ops/shape_ops.hpp"
#include "ops/sub_dtype.hpp"
#include "ops/where_op.hpp"
#include "stubs/types.hpp"

namespace nuv::py {

namespace stubs {
namespace {

constexpr std::array kBinaryParams{positional("a", any_type), positional("b", any_type)};
constexpr std::array kJoinParams{positional("arrays", sequence<any_type>),
                                 positional("axis", int_type, &kZero)};
constexpr std::array kCompactParams{positional("array", any_type),
                                    keyword("dtype", optional<any_type>, &kNone),
                                    keyword("params", optional<dict_type>, &kNone),
                                    keyword("context", optional<read_context_class>, &kNone)};
constexpr std::array kReadParams{
    positional("path_or_reader", any_type),        keyword("params", optional<dict_type>, &kNone),
    keyword("offset", optional<int_type>, &kNone), keyword("len", optional<int_type>, &kNone),
    keyword("mmap", bool_type, &kFalse),           keyword("validation", validation_type, &kNone)};
constexpr std::array kValueParams{positional("value", any_type)};
constexpr std::array kWhereParams{positional("condition", any_type), positional("x", any_type),
                                  positional("y", any_type)};
constexpr std::array kIscloseParams{positional("a", any_type), positional("b", any_type),
                                    positional("rtol", any_type), positional("atol", any_type)};
constexpr std::array kSubFieldParams{positional("array", any_type),
                                     positional("sub_field", str_type)};

}  // namespace
}  // namespace stubs

// The record of `name_def`, located where that definition is.
#define NUV_FUNCTION_RECORD(name, params, returns)                                          \
  extern const ::std::source_location name##_def_source;                                    \
  namespace {                                                                               \
  constinit stubs::FunctionRecord name##_record{&name##_def, stubs::params, stubs::returns, \
                                                &name##_def_source};                        \
  const stubs::Pushed<stubs::FunctionRecord> name##_pushed{name##_record};                  \
  }

NUV_FUNCTION_RECORD(compact, kCompactParams, array_class)
NUV_FUNCTION_RECORD(read_array, kReadParams, array_class)
NUV_FUNCTION_RECORD(write_array, kWriteParams, none_type)
NUV_FUNCTION_RECORD(asarray, kValueParams, array_class)
NUV_FUNCTION_RECORD(astype, kAstypeParams, array_class)

NUV_FUNCTION_RECORD(add, kBinaryParams, array_class)
NUV_FUNCTION_RECORD(divide, kBinaryParams, array_class)
NUV_FUNCTION_RECORD(floor_divide, kBinaryParams, array_class)
NUV_FUNCTION_RECORD(multiply, kBinaryParams, array_class)
NUV_FUNCTION_RECORD(power, kBinaryParams, array_class)
NUV_FUNCTION_RECORD(subtract, kBinaryParams, array_class)

NUV_FUNCTION_RECORD(bitwise_and, kBinaryParams, array_class)
NUV_FUNCTION_RECORD(bitwise_left_shift, kBinaryParams, array_class)
NUV_FUNCTION_RECORD(bitwise_not, kUnaryParams, array_class)
NUV_FUNCTION_RECORD(bitwise_or, kBinaryParams, array_class)
NUV_FUNCTION_RECORD(bitwise_right_shift, kBinaryParams, array_class)
NUV_FUNCTION_RECORD(bitwise_rotate_left, kBinaryParams, array_class)
NUV_FUNCTION_RECORD(bitwise_rotate_right, kBinaryParams, array_class)
NUV_FUNCTION_RECORD(bitwise_xor, kBinaryParams, array_class)
NUV_FUNCTION_RECORD(count_ones, kUnaryParams, array_class)
NUV_FUNCTION_RECORD(count_zeros, kUnaryParams, array_class)
NUV_FUNCTION_RECORD(leading_zeros, kUnaryParams, array_class)
NUV_FUNCTION_RECORD(logical_and, kBinaryParams, array_class)
NUV_FUNCTION_RECORD(logical_not, kUnaryParams, array_class)
NUV_FUNCTION_RECORD(logical_or, kBinaryParams, array_class)
NUV_FUNCTION_RECORD(logical_xor, kBinaryParams, array_class)
NUV_FUNCTION_RECORD(reverse_bits, kUnaryParams, array_class)
NUV_FUNCTION_RECORD(swap_bytes, kUnaryParams, array_class)
NUV_FUNCTION_RECORD(trailing_zeros, kUnaryParams, array_class)

NUV_FUNCTION_RECORD(where, kWhereParams, array_class)
NUV_FUNCTION_RECORD(equal, kBinaryParams, array_class)
NUV_FUNCTION_RECORD(greater, kBinaryParams, array_class)
NUV_FUNCTION_RECORD(greater_equal, kBinaryParams, array_class)
NUV_FUNCTION_RECORD(isclose, kIscloseParams, array_class)
NUV_FUNCTION_RECORD(less, kBinaryParams, array_class)
NUV_FUNCTION_RECORD(less_equal, kBinaryParams, array_class)
NUV_FUNCTION_RECORD(maximum, kBinaryParams, array_class)
NUV_FUNCTION_RECORD(minimum, kBinaryParams, array_class)
NUV_FUNCTION_RECORD(not_equal, kBinaryParams, array_class)

NUV_FUNCTION_RECORD(broadcast, kShapeParams, array_class)
NUV_FUNCTION_RECORD(concatenate, kJoinParams, array_class)
NUV_FUNCTION_RECORD(flatten, kUnaryParams, array_class)
NUV_FUNCTION_RECORD(flip, kOptionalAxesParams, array_class)
NUV_FUNCTION_RECORD(insert_axis, kAxisParams, array_class)
NUV_FUNCTION_RECORD(permute_axes, kPermuteParams, array_class)
NUV_FUNCTION_RECORD(remove_axis, kAxisParams, array_class)
NUV_FUNCTION_RECORD(repeat, kRepeatParams, array_class)
NUV_FUNCTION_RECORD(reshape, kShapeParams, array_class)
NUV_FUNCTION_RECORD(roll, kRollParams, array_class)
NUV_FUNCTION_RECORD(slice, kSliceParams, array_class)
NUV_FUNCTION_RECORD(squeeze, kOptionalAxesParams, array_class)
NUV_FUNCTION_RECORD(stack, kJoinParams, array_class)
NUV_FUNCTION_RECORD(tile, kTileParams, array_class)
NUV_FUNCTION_RECORD(unsqueeze, kAxisParams, array_class)

NUV_FUNCTION_RECORD(absolute, kUnaryParams, array_class)
NUV_FUNCTION_RECORD(acos, kUnaryParams, array_class)
NUV_FUNCTION_RECORD(asin, kUnaryParams, array_class)
NUV_FUNCTION_RECORD(atan, kUnaryParams, array_class)
NUV_FUNCTION_RECORD(ceil, kUnaryParams, array_class)
NUV_FUNCTION_RECORD(cos, kUnaryParams, array_class)
NUV_FUNCTION_RECORD(exp, kUnaryParams, array_class)
NUV_FUNCTION_RECORD(floor, kUnaryParams, array_class)
NUV_FUNCTION_RECORD(log, kLogParams, array_class)
NUV_FUNCTION_RECORD(negative, kUnaryParams, array_class)
NUV_FUNCTION_RECORD(round, kUnaryParams, array_class)
NUV_FUNCTION_RECORD(sign, kUnaryParams, array_class)
NUV_FUNCTION_RECORD(sin, kUnaryParams, array_class)
NUV_FUNCTION_RECORD(sqrt, kUnaryParams, array_class)
NUV_FUNCTION_RECORD(square, kUnaryParams, array_class)
NUV_FUNCTION_RECORD(tan, kUnaryParams, array_class)
NUV_FUNCTION_RECORD(is_finite, kUnaryParams, array_class)
NUV_FUNCTION_RECORD(is_infinite, kUnaryParams, array_class)
NUV_FUNCTION_RECORD(is_nan, kUnaryParams, array_class)

NUV_FUNCTION_RECORD(all, kReduceParams, array_class)
NUV_FUNCTION_RECORD(any, kReduceParams, array_class)
NUV_FUNCTION_RECORD(argmax, kArgReduceParams, array_class)
NUV_FUNCTION_RECORD(argmin, kArgReduceParams, array_class)
NUV_FUNCTION_RECORD(clamp, kClampParams, array_class)
NUV_FUNCTION_RECORD(max, kReduceParams, array_class)
NUV_FUNCTION_RECORD(mean, kReduceParams, array_class)
NUV_FUNCTION_RECORD(min, kReduceParams, array_class)
NUV_FUNCTION_RECORD(product, kReduceParams, array_class)
NUV_FUNCTION_RECORD(std, kSpreadParams, array_class)
NUV_FUNCTION_RECORD(sum, kReduceParams, array_class)
NUV_FUNCTION_RECORD(var, kSpreadParams, array_class)

NUV_FUNCTION_RECORD(dtype_sub_field, kSubFieldParams, array_class)
NUV_FUNCTION_RECORD(imag, kUnaryParams, array_class)
NUV_FUNCTION_RECORD(real, kUnaryParams, array_class)

#undef NUV_FUNCTION_RECORD

}  // namespace nuv::py
