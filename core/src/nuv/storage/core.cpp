// Region text, the read-request checks shared by every node, and index maps.
#include "nuv/storage/core.hpp"

#include <fmt/format.h>

#include "nuv/shape/nd_copy.hpp"
#include "nuv/storage/any.hpp"
#include "nuv/util/checked.hpp"

namespace nuv::storage {

std::shared_ptr<const ArrayStorage> ArrayStorage::with_operands(
    std::span<const ArrayStorageAny> /*operands*/) const {
  return nullptr;
}

// Returning a vector of ArrayStorageAny needs the complete type, which core.hpp only
// forward-declares, so the default body lives here.
std::optional<std::vector<ArrayStorageAny>> ArrayStorage::pulled_back(
    const ArrayStorageAny& /*over*/) const {
  return std::nullopt;
}

std::string range_text(IndexRange range) {
  return fmt::format("{}..{}", range.start, range.end);
}

std::string region_text(Region region) {
  return debug_list(region, range_text);
}

DimDyn region_extents(Region region) {
  DimDyn extents;
  for (auto r : region)
    extents.push_back(r.len());
  return extents;
}

DimDyn region_starts(Region region) {
  DimDyn starts;
  for (auto r : region)
    starts.push_back(r.start);
  return starts;
}

DimDyn region_ends(Region region) {
  DimDyn ends;
  for (auto r : region)
    ends.push_back(r.end);
  return ends;
}

std::uint64_t region_nitems(Region region) {
  std::uint64_t n = 1;
  // The multiplication is unchecked. A wrap among the other lengths cannot spoil an empty region,
  // since a factor of 0 leaves the product 0.
  for (auto r : region)
    n *= r.len();
  return n;
}

std::optional<std::uint64_t> region_bytes(Region region, std::uint64_t itemsize) {
  // Starting from the item size makes a region of no axes one item.
  std::optional<std::uint64_t> bytes = itemsize;
  bool empty = false;
  for (auto r : region) {
    // This test comes before len(), which would wrap to a huge count for a range such as 5..2.
    if (r.start > r.end) return std::nullopt;
    // The loop goes on after an overflow, because a later empty range still makes the answer 0:
    // lengths 2^40, 2^40, 0 of 8-byte items overflow at the second axis, yet the region takes 0
    // bytes.
    empty = empty || r.len() == 0;
    if (bytes) bytes = checked_mul(*bytes, r.len());
  }
  // An empty range empties the region whatever the others multiply to.
  return empty ? std::optional<std::uint64_t>(0) : bytes;
}

RegionVec full_region(std::span<const std::uint64_t> shape) {
  RegionVec region;
  for (auto e : shape)
    region.push_back({0, e});
  return region;
}

namespace {
// Size is tested before alignment, and size_error is expected to throw; each caller passes its own
// message.
void check_buffer(std::uint64_t required, const Dtype& dtype, std::span<const std::byte> out,
                  auto&& size_error) {
  if (out.size() != required) size_error();
  if (reinterpret_cast<std::uintptr_t>(out.data()) % dtype.alignment() != 0) {
    raise(ErrorKind::InvalidArgument,
          "Buffer pointer is not aligned to required alignment {} for dtype {}", dtype.alignment(),
          dtype.text());
  }
}
}  // namespace

void check_region(Region region, std::span<const std::uint64_t> shape) {
  // Equal ranks must be settled first, since the loop below indexes region by the axes of shape.
  if (region.size() != shape.size()) {
    raise(ErrorKind::InvalidIndex, "Index has different number of dimensions {} than shape {}",
          region.size(), shape.size());
  }
  for (std::size_t d = 0; d < shape.size(); ++d) {
    if (region[d].start > region[d].end) {
      raise(ErrorKind::InvalidIndex, "Index range {} has start greater than end at dimension {}",
            range_text(region[d]), d);
    }
    // With start <= end known, testing the end bounds the start too. An empty range at the very
    // end, such as 5..5 on an extent of 5, passes.
    if (region[d].end > shape[d]) {
      raise(ErrorKind::InvalidIndex, "Index range {} out of bounds for shape {} at dimension {}",
            range_text(region[d]), shape_text(shape), d);
    }
  }
}

std::uint64_t check_read_request(Region region, std::span<const std::uint64_t> shape,
                                 const Dtype& dtype, std::span<const std::byte> out) {
  check_region(region, shape);
  // Every range lies inside the shape, but the shape itself may be huge: the
  // byte count must not wrap before it is compared with the buffer.
  const auto required = region_bytes(region, dtype.itemsize());
  // An overflowed count becomes the largest 64-bit value, which no real buffer size equals, so the
  // size error is raised and its text says "overflow".
  check_buffer(required.value_or(~std::uint64_t{0}), dtype, out, [&] {
    raise(ErrorKind::InvalidBufferSize,
          "Unexpected buffer size {} requested index {} with dtype {} (required size: {})",
          out.size(), region_text(region), dtype.text(),
          required ? fmt::format("{}", *required) : std::string("overflow"));
  });
  // The buffer holds the region, so its item count fits.
  return region_nitems(region);
}

void check_elementwise_buffer(std::uint64_t nitems, const Dtype& dtype,
                              std::span<const std::byte> out) {
  auto required = checked_mul(nitems, dtype.itemsize());
  check_buffer(required.value_or(~std::uint64_t{0}), dtype, out, [&] {
    raise(ErrorKind::InvalidBufferSize,
          "Unexpected buffer size {} requested {} nitems with dtype {} (required size: {})",
          out.size(), nitems, dtype.text(),
          required ? fmt::format("{}", *required) : std::string("overflow"));
  });
}

// Walks from the last axis outwards, each stride being the product of the item size and the
// extents after it: extents 2, 3, 4 of 8-byte items give 96, 32, 8.
DimDyn contiguous_strides(std::span<const std::uint64_t> extents, std::uint64_t itemsize) {
  DimDyn strides;
  strides.resize(extents.size());
  std::uint64_t stride = itemsize;
  for (std::size_t k = extents.size(); k-- > 0;) {
    strides[k] = stride;
    stride *= extents[k];
  }
  return strides;
}

// The length of axis 0 never enters a stride, so `rows` may hold just some of the rows. The region
// must not start before first_row.
void copy_region(const std::byte* rows, std::span<const std::uint64_t> shape,
                 std::uint64_t itemsize, Region region, std::byte* out,
                 std::span<const std::uint64_t> out_strides, std::uint64_t first_row) {
  const DimDyn whole_strides = contiguous_strides(shape, itemsize);
  DimDyn extents;
  const std::byte* src = rows;
  for (std::size_t k = 0; k < region.size(); ++k) {
    extents.push_back(region[k].len());
    // Only axis 0 is counted from first_row. For shape 10 x 4 of 8-byte items, region [5..7, 1..3]
    // and first_row 4, the source starts (5 - 4) * 32 + 1 * 8 = 40 bytes in.
    src += (region[k].start - (k == 0 ? first_row : 0)) * whole_strides[k];
  }
  nd_copy(src, out, extents.span(), whole_strides.span(), out_strides, itemsize);
}

}  // namespace nuv::storage
