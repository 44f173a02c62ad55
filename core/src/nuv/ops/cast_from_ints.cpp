// Cast nodes out of the signed integer types.
#include "nuv/ops/cast_row.hpp"

namespace nuv::ops::cast {

template CastRow cast_row<std::int8_t>();
template CastRow cast_row<std::int16_t>();
template CastRow cast_row<std::int32_t>();
template CastRow cast_row<std::int64_t>();

}  // namespace nuv::ops::cast
