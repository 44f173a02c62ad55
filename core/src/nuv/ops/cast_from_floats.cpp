// Cast nodes out of f16, f32 and f64.
#include "nuv/ops/cast_row.hpp"

namespace nuv::ops::cast {

template CastRow cast_row<Half>();
template CastRow cast_row<float>();
template CastRow cast_row<double>();

}  // namespace nuv::ops::cast
