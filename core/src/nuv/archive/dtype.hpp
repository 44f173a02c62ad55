// Element types in the archive: Dtype to and from its nuv.v1.Dtype message.
#pragma once

#include "nuv/archive/protobuf.hpp"
#include "nuv/archive/schema.hpp"
#include "nuv/dtype.hpp"

namespace nuv::archive {

// Cannot fail; scalars are stored little-endian.
v1::Dtype dtype_to_proto(const Dtype& dtype);
// Struct levels an archive's element type may nest: the header's decoder
// allows kRecursionLimit message levels, of which the dtype field and the
// innermost kind take one each and every struct level three (its member,
// the field and the field's Dtype).
inline constexpr unsigned kMaxStructNesting = (protobuf::kRecursionLimit - 2) / 3;

// Refuses (InvalidArgument) an element type the reader would refuse: struct
// fields nested deeper than kMaxStructNesting, field names that are not UTF-8.
void check_archivable(const Dtype& dtype);
// Validates everything (InvalidArchive, TooManyDimensions); struct layouts
// are derived again by Dtype::new_struct.
Dtype dtype_from_proto(const v1::Dtype& message);

}  // namespace nuv::archive
