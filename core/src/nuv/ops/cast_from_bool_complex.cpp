// Cast nodes out of bool and the complex types.
#include "nuv/ops/cast_row.hpp"

namespace nuv::ops::cast {

template CastRow cast_row<bool>();
template CastRow cast_row<Complex<float>>();
template CastRow cast_row<Complex<double>>();

}  // namespace nuv::ops::cast
