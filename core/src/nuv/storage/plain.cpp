// Plain views: construction checks and the strided read.
#include "nuv/storage/plain.hpp"

#include "nuv/shape/nd_copy.hpp"
#include "nuv/storage/any.hpp"
#include "nuv/storage/index_map.hpp"

namespace nuv::storage {

namespace {
const Dtype& checked_view(std::span<const std::uint64_t> shape,
                          std::span<const std::uint64_t> strides, const std::byte* data,
                          const Dtype& dtype) {
  check_ndim(shape.size());
  if (strides.size() != shape.size()) {
    raise(ErrorKind::InvalidArgument, "Strides length {} does not match number of dimensions {}",
          strides.size(), shape.size());
  }
  const std::uint64_t a = dtype.alignment();
  bool aligned = reinterpret_cast<std::uintptr_t>(data) % a == 0;
  for (auto s : strides)
    aligned = aligned && s % a == 0;
  if (!aligned) {
    raise(ErrorKind::InvalidArgument,
          "Data pointer or strides are not aligned to required alignment {}", a);
  }
  return dtype;
}
}  // namespace

Plain::Plain(std::shared_ptr<const void> owner, const std::byte* data,
             std::span<const std::uint64_t> shape, std::span<const std::uint64_t> strides,
             Dtype dtype)
    : dtype_(std::move(dtype)),
      owner_(std::move(owner)),
      spec_(default_leaf_spec(shape, checked_view(shape, strides, data, dtype_))),
      data_(data),
      shape_(shape),
      strides_(strides) {}

void Plain::read_data(Region region, std::span<std::byte> out, ReadContext&) const {
  // An empty region copies nothing; its start may lie past the memory.
  if (check_read_request(region, shape_.span(), dtype_, out) == 0) return;
  DimDyn extents;
  const std::byte* src = data_;
  for (std::size_t k = 0; k < region.size(); ++k) {
    extents.push_back(region[k].len());
    src += region[k].start * strides_[k];
  }
  const DimDyn dst_strides = contiguous_strides(extents.span(), dtype_.itemsize());
  nd_copy(src, out.data(), extents.span(), strides_.span(), dst_strides.span(), dtype_.itemsize());
}

const std::byte* items_in_memory(const ArrayStorage& node, Region region) {
  const auto* any = dynamic_cast<const ArrayStorageAny*>(&node);
  if (any == nullptr || region.size() != any->shape().size()) return nullptr;
  // A bad region is left to the read, which says what is wrong with it.
  for (std::size_t k = 0; k < region.size(); ++k)
    if (region[k].start >= region[k].end || region[k].end > any->shape()[k]) return nullptr;
  if (index_mapped(*any) == nullptr && dynamic_cast<const Plain*>(any->node().get()) == nullptr)
    return nullptr;
  const std::optional<std::vector<MappedBox>> bottom = map_to_bottom(*any, region, 1);
  if (!bottom || bottom->size() != 1) return nullptr;
  const MappedBox& box = bottom->front();
  const auto* plain = dynamic_cast<const Plain*>(box.node->node().get());
  if (plain == nullptr) return nullptr;
  // Each loop must step through memory as far as through the region's
  // row-major items: then item i of the region lies i items past the first.
  const std::uint64_t itemsize = plain->dtype().itemsize();
  const DimDyn steps = contiguous_strides(region_extents(region).span(), itemsize);
  const std::span<const std::uint64_t> strides = plain->strides();
  for (const MappedLoop& loop : box.loops) {
    if (loop.extent <= 1) continue;
    if (loop.axis < 0 || loop.step <= 0) return nullptr;
    if (static_cast<std::uint64_t>(loop.step) * strides[loop.axis] !=
        loop.top_step * steps[loop.top_axis])
      return nullptr;
  }
  const std::byte* first = plain->data();
  for (std::size_t k = 0; k < box.start.size(); ++k)
    first += static_cast<std::uint64_t>(box.start[k]) * strides[k];
  return first;
}

}  // namespace nuv::storage
