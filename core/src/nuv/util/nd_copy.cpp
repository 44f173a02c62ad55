#include "nuv/util/nd_copy.hpp"

#include <cstring>

#include "nuv/error.hpp"
#include "nuv/util/iter/nd.hpp"

namespace nuv {

ContiguousRun count_contiguous_trailing_axes(std::span<const std::uint64_t> extents,
                                             std::span<const std::uint64_t> src_strides,
                                             std::span<const std::uint64_t> dst_strides,
                                             std::uint64_t elem_size) {
  ContiguousRun run{0, elem_size};
  for (std::size_t k = extents.size(); k-- > 0;) {
    if (src_strides[k] != run.bytes || dst_strides[k] != run.bytes) break;
    ++run.axes;
    run.bytes *= extents[k];
  }
  return run;
}

void nd_copy(const std::byte* src, std::byte* dst, std::span<const std::uint64_t> extents,
             std::span<const std::uint64_t> src_strides, std::span<const std::uint64_t> dst_strides,
             std::uint64_t elem_size) {
  if (extents.size() != src_strides.size() || src_strides.size() != dst_strides.size()) {
    contract_violation("nd_copy: extents and strides differ in length");
  }
  const ContiguousRun run = count_contiguous_trailing_axes(extents, src_strides, dst_strides,
                                                           elem_size);
  const std::size_t outer = extents.size() - run.axes;
  const std::size_t len = static_cast<std::size_t>(run.bytes);
  if (outer == 0) {
    if (len != 0) std::memcpy(dst, src, len);
    return;
  }
  for (std::size_t k = 0; k < outer; ++k) {
    if (extents[k] == 0) return;
  }
  if (len == 0) return;
  // A common case worth a tight loop: one outer axis.
  if (outer == 1) {
    const std::uint64_t ss = src_strides[0], ds = dst_strides[0];
    for (std::uint64_t i = 0; i < extents[0]; ++i) std::memcpy(dst + i * ds, src + i * ss, len);
    return;
  }
  DimDyn zeros;
  zeros.resize(outer);
  NdIter it(zeros.span(), extents.first(outer));
  NdIterStridesOffset s(src_strides.first(outer), reinterpret_cast<std::uintptr_t>(src));
  NdIterStridesOffset d(dst_strides.first(outer), reinterpret_cast<std::uintptr_t>(dst));
  while (it.next()) {
    s.update(it);
    d.update(it);
    std::memcpy(reinterpret_cast<std::byte*>(d.offset()),
                reinterpret_cast<const std::byte*>(s.offset()), len);
  }
}

}  // namespace nuv
