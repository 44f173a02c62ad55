// Bit-level binary16 conversions.
#include "nuv/util/half.hpp"

#include <bit>
#include <limits>

namespace nuv {

static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559);

Half f64_to_f16(double x) {
  // IEEE conversion: nearest, ties to even, overflow to infinity, NaN kept quiet.
  return f32_to_f16(static_cast<float>(x));
}

}  // namespace nuv
