// Cast nodes out of the unsigned integer types.
#include "nuv/ops/cast_row.hpp"

namespace nuv::ops::cast {

template CastRow cast_row<std::uint8_t>();
template CastRow cast_row<std::uint16_t>();
template CastRow cast_row<std::uint32_t>();
template CastRow cast_row<std::uint64_t>();

}  // namespace nuv::ops::cast
