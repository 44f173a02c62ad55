// Floating-point tests is_finite, is_infinite and is_nan, as module functions
// and Array methods.
#include "nuv/ops/classification.hpp"
#include "ops/common/operation.hpp"

namespace nuv::py {

namespace {

namespace table = ops::classification;
using enum stubs::Section;

// Registers three element tests on floats, each as a function and as an Array method, over
// separate dispatch tables. They share this docstring tail, which must remain a plain string
// literal to join the text before it.
#define NUV_TYPES_DOC                                                        \
  "Supported types: {types} exactly; integer, bool and complex arrays are\n" \
  "refused (no promotion). The result is a lazy bool Array of the same shape.\n"

}  // namespace

// By the documented meanings, exactly one of the three tests is True for an element: 1.0 is
// finite, -inf infinite, NaN neither of these.
NUV_FUNCTION(is_finite, Classification, unary<table::is_finite::dispatch_table>,
             "True where the element is neither infinite nor NaN.\n\n" NUV_TYPES_DOC,
             {kNoParams, "True where neither infinite nor NaN; see `nuv.is_finite`."});

NUV_FUNCTION(is_infinite, Classification, unary<table::is_infinite::dispatch_table>,
             "True only for +inf and -inf.\n\n" NUV_TYPES_DOC,
             {kNoParams, "True for +inf and -inf; see `nuv.is_infinite`."});

NUV_FUNCTION(is_nan, Classification, unary<table::is_nan::dispatch_table>,
             "True where the element is NaN (of either sign, quiet or\n"
             "signalling).\n\n" NUV_TYPES_DOC,
             {kNoParams, "True where NaN; see `nuv.is_nan`."});

}  // namespace nuv::py
