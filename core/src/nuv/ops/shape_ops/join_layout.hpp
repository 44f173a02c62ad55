// The block layout of arrays joined along an axis (concatenate, stack).
#pragma once

#include <cstdint>
#include <span>

#include "nuv/storage/any.hpp"

namespace nuv::ops::shape_ops {

enum class JoinKind { Concatenate, Stack };

// The first input's layout (with extent 1 on a stack's new axis) where its
// blocks are whole or a default write would store it in blocks within a
// quarter and twice of the default block; otherwise the extent along `axis`
// is set so that a block holds about that default, keeping the first input's
// extents on the other axes (the rows of the source a subset was cut from).
// For a stack, `axis` is the new axis.
storage::BlockLayout join_layout(const storage::ArrayStorageAny& first,
                                 std::span<const std::uint64_t> joined_shape, std::size_t axis,
                                 JoinKind kind);

}  // namespace nuv::ops::shape_ops
