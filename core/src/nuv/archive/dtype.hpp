// Element types in the archive: Dtype to and from its nuv.v1.Dtype message.
#pragma once

#include "nuv/archive/schema.hpp"
#include "nuv/dtype.hpp"

namespace nuv::archive {

// Cannot fail; scalars are stored little-endian.
v1::Dtype dtype_to_proto(const Dtype& dtype);
// Validates everything (InvalidArchive, TooManyDimensions); struct layouts
// are derived again by Dtype::new_struct.
Dtype dtype_from_proto(const v1::Dtype& message);

}  // namespace nuv::archive
