// keepdims: the reduced axes come back as length-1 axes where they were.
#include <algorithm>
#include <vector>

#include "nuv/ops/reduction/reduction.hpp"
#include "nuv/ops/shape_ops/insert_axis.hpp"

namespace nuv::ops::reduction {

storage::ArrayStorageAny keepdims_after_reduction(storage::ArrayStorageAny reduced,
                                                  std::span<const std::uint64_t> axes) {
  std::vector<std::uint64_t> sorted(axes.begin(), axes.end());
  std::sort(sorted.begin(), sorted.end());
  // The i-th smallest axis has axis - i kept axes in front of it.
  std::vector<std::uint64_t> positions;
  positions.reserve(sorted.size());
  for (std::size_t i = 0; i < sorted.size(); ++i)
    positions.push_back(sorted[i] - i);
  return storage::make_any<shape_ops::InsertAxis>(std::move(reduced),
                                                  std::span<const std::uint64_t>(positions));
}

}  // namespace nuv::ops::reduction
