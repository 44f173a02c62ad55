// The block layout of arrays joined along an axis (concatenate, stack).
#pragma once

#include <cstdint>
#include <span>

#include "nuv/dtype.hpp"
#include "nuv/storage/params.hpp"

namespace nuv::ops::shape_ops {

enum class JoinKind { Concatenate, Stack };

// The first input's layout where its blocks are whole; otherwise the extent
// along `axis` is chosen so that a block holds about what nuv would choose by
// default for the joined array, keeping the first input's extents on the other
// axes (the rows of the source a subset was cut from). `first` and
// `first_shape` are the first input's; for a stack, `axis` is the new axis.
storage::BlockLayout join_layout(const storage::BlockLayout& first,
                                 std::span<const std::uint64_t> first_shape,
                                 std::span<const std::uint64_t> joined_shape, std::size_t axis,
                                 JoinKind kind, const Dtype& dtype);

}  // namespace nuv::ops::shape_ops
