// Floating-point tests is_finite, is_infinite and is_nan, as module functions
// and Array methods.
#include "ops/common/dispatch.hpp"
#include "records/operation.hpp"

namespace nuv::py {

namespace {

// Registers three floating-point tests, each of which converts its one operand, dispatches on its
// own core table and wraps the node as a lazy Array. The shared paragraph is a macro because
// adjacent string literals join only at compile time.
#define NUV_TYPES_DOC                                                        \
  "Supported types: {types} exactly; integer, bool and complex arrays are\n" \
  "refused (no promotion). The result is a lazy bool Array of the same shape.\n"

}  // namespace

NUV_FUNCTION(is_finite, Classification, unary<"is_finite">,
             "True where the element is neither infinite nor NaN.\n\n" NUV_TYPES_DOC,
             {"True where neither infinite nor NaN; see `nuv.is_finite`."});

// NaN is neither finite nor infinite, so this is not the negation of is_finite.
NUV_FUNCTION(is_infinite, Classification, unary<"is_infinite">,
             "True only for +inf and -inf.\n\n" NUV_TYPES_DOC,
             {"True for +inf and -inf; see `nuv.is_infinite`."});

NUV_FUNCTION(is_nan, Classification, unary<"is_nan">,
             "True where the element is NaN (of either sign, quiet or\n"
             "signalling).\n\n" NUV_TYPES_DOC,
             {"True where NaN; see `nuv.is_nan`."});

}  // namespace nuv::py
