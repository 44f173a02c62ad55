// Axis checks and the output shape and layout of a reduction node.
#include "nuv/ops/reduction/reduction_op.hpp"

namespace nuv::ops::reduction {

// Marks the reduced axes in a mask, then copies the unmarked axes in input order, so the order of
// `axes` does not matter: shape (4, 5, 6) with axes {1} gives (4, 6), and reducing every axis
// gives an empty shape.
ReducedShape reduce_shape(const storage::ArrayStorageAny& input,
                          std::span<const std::uint64_t> axes, bool reject_empty) {
  const auto shape = input.shape();
  const std::size_t n = shape.size();
  ReducedShape out;
  out.reduced.resize(n, false);
  for (const std::uint64_t a : axes) {
    // Must come before the mask is indexed with `a` below.
    if (a >= n)
      raise(ErrorKind::InvalidArgument, "axis {} out of bounds for array of ndim {}", a, n);
    if (out.reduced[a]) raise(ErrorKind::InvalidArgument, "duplicate axis {}", a);
    out.reduced.span()[a] = true;
  }
  if (reject_empty) {
    for (std::size_t a = 0; a < n; ++a) {
      // A kept axis of length 0 passes; it only makes the output empty.
      if (out.reduced[a] && shape[a] == 0) {
        Error e(ErrorKind::InvalidArgument, "reduction on empty dimension not supported");
        e.add_note(fmt::format(
            "Axis {0} of the array of shape {1} has length 0. Test the length before "
            "reducing: a.shape[{0}] > 0.",
            a, shape_tuple_text(shape)));
        throw e;
      }
    }
  }
  const storage::BlockLayout& layout = *input.spec().layout;
  for (std::size_t a = 0; a < n; ++a) {
    if (out.reduced[a]) continue;
    // The three lists grow together, so entry k of each describes the same output axis.
    out.shape.push_back(shape[a]);
    out.layout.block_shape.push_back(layout.block_shape[a]);
    out.layout.block_shape_tag.push_back(layout.block_shape_tag[a]);
  }
  return out;
}

}  // namespace nuv::ops::reduction
