// Scaling a preset shape (usually a block shape) to the chunk shape in which a
// region is read: about `target` elements, never past the region.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "nuv/shape/dimension.hpp"

namespace nuv {

// Scales `read` in place and returns it. `bound` caps each axis, `full` is
// what an axis spanning its whole bound is widened to, and `axis_order` lists
// the axes that may grow, first to grow first. Contract: bound and full have
// read's length; every listed axis is below it.
DimDyn& scale_read_shape(DimDyn& read, std::span<const std::uint64_t> bound,
                         std::span<const std::uint64_t> full, std::uint64_t target,
                         std::span<const std::size_t> axis_order);

// The axes axis_begin..axis_end grow from the last down.
DimDyn& scale_read_shape(DimDyn& read, std::span<const std::uint64_t> bound,
                         std::span<const std::uint64_t> full, std::uint64_t target,
                         std::size_t axis_begin, std::size_t axis_end);

}  // namespace nuv
