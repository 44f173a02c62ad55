// Read-chunk scaling: halve a cap until the preset fits the target, then grow
// the chosen axes by whole multiples of their extent.
#include "nuv/shape/scale_read_shape.hpp"

#include <algorithm>
#include <array>
#include <bit>

#include "nuv/util/checked.hpp"

namespace nuv {

namespace {

constexpr std::uint64_t kMaxCap = std::uint64_t{1} << 30;

std::uint64_t initial_cap(std::uint64_t target) {
  if (target <= 1) return 1;
  if (target >= kMaxCap) return kMaxCap;
  return std::bit_ceil(target);
}

// Clamps the preset with ever smaller powers of two until it holds at most
// about twice the target; clamping the clamped values again equals clamping
// the preset with the smaller cap.
void shrink_to_target(DimDyn& read, std::span<const std::uint64_t> bound, std::uint64_t target) {
  for (std::uint64_t cap = initial_cap(target);; cap = std::max<std::uint64_t>(cap / 2, 1)) {
    for (std::size_t i = 0; i < read.size(); ++i) {
      read[i] = std::max<std::uint64_t>(1, std::min({bound[i], cap, read[i]}));
    }
    const auto product = try_product(read);
    if (cap < 2 || (product && *product / 2 <= target)) return;
  }
}

void widen_axis(DimDyn& read, std::span<const std::uint64_t> bound, std::uint64_t target,
                std::size_t axis, std::uint64_t& held) {
  const std::uint64_t extent = read[axis];
  // Only an axis of bound 0 reaches 0, and it cannot grow back.
  if (extent == 0) return;
  const std::uint64_t factor = std::max<std::uint64_t>(
      1, std::min(ceil_div(bound[axis], extent), target / std::max<std::uint64_t>(held, 1)));
  const auto grown = checked_mul(factor, extent);
  const std::uint64_t widened = grown ? std::min(bound[axis], *grown) : bound[axis];
  // Stays within max(held, target): factor is bounded by target / held.
  held = held / extent * widened;
  read[axis] = widened;
}

}  // namespace

DimDyn& scale_read_shape(DimDyn& read, std::span<const std::uint64_t> bound,
                         std::span<const std::uint64_t> full, std::uint64_t target,
                         std::span<const std::size_t> axis_order) {
  const std::size_t n = read.size();
  if (bound.size() != n || full.size() != n) {
    contract_violation("scale_read_shape: bound and full must have the length of read");
  }
  for (std::size_t axis : axis_order) {
    if (axis >= n) contract_violation("scale_read_shape: axis out of range");
  }

  shrink_to_target(read, bound, target);
  std::uint64_t held = *try_product(read);
  for (std::size_t axis : axis_order)
    widen_axis(read, bound, target, axis, held);

  for (std::size_t i = 0; i < n; ++i) {
    if (read[i] == bound[i]) read[i] = std::max<std::uint64_t>(full[i], 1);
  }
  return read;
}

DimDyn& scale_read_shape(DimDyn& read, std::span<const std::uint64_t> bound,
                         std::span<const std::uint64_t> full, std::uint64_t target,
                         std::size_t axis_begin, std::size_t axis_end) {
  if (axis_begin > axis_end || axis_end > read.size()) {
    contract_violation("scale_read_shape: axis range out of bounds");
  }
  std::array<std::size_t, NDIM_MAX> order{};
  std::size_t count = 0;
  for (std::size_t axis = axis_end; axis > axis_begin; --axis)
    order[count++] = axis - 1;
  return scale_read_shape(read, bound, full, target, std::span(order.data(), count));
}

}  // namespace nuv
