// One strided box copy for every stride width: merged trailing runs, then an NdIter walk.
#include "nuv/util/nd_copy.hpp"

#include <cstring>

#include "nuv/error.hpp"
#include "nuv/util/iter/nd.hpp"

namespace nuv {

namespace {

template <class S, class D>
ContiguousRun count_run(std::span<const std::uint64_t> extents, std::span<const S> src_strides,
                        std::span<const D> dst_strides, std::uint64_t elem_size) {
  ContiguousRun run{0, elem_size};
  for (std::size_t k = extents.size(); k-- > 0;) {
    if (src_strides[k] != run.bytes || dst_strides[k] != run.bytes) break;
    ++run.axes;
    run.bytes *= extents[k];
  }
  return run;
}

template <class S, class D>
void copy_box(const std::byte* src, std::byte* dst, std::span<const std::uint64_t> extents,
              std::span<const S> src_strides, std::span<const D> dst_strides,
              std::uint64_t elem_size) {
  if (extents.size() != src_strides.size() || src_strides.size() != dst_strides.size()) {
    contract_violation("nd_copy: extents and strides differ in length");
  }
  const ContiguousRun run = count_run(extents, src_strides, dst_strides, elem_size);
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
    for (std::uint64_t i = 0; i < extents[0]; ++i)
      std::memcpy(dst + i * ds, src + i * ss, len);
    return;
  }
  DimDyn zeros, outer_src, outer_dst;
  zeros.resize(outer);
  outer_src.extend(src_strides.first(outer));
  outer_dst.extend(dst_strides.first(outer));
  NdIter it(zeros.span(), extents.first(outer));
  NdIterStridesOffset s(outer_src.span(), reinterpret_cast<std::uintptr_t>(src));
  NdIterStridesOffset d(outer_dst.span(), reinterpret_cast<std::uintptr_t>(dst));
  while (it.next()) {
    s.update(it);
    d.update(it);
    std::memcpy(reinterpret_cast<std::byte*>(d.offset()),
                reinterpret_cast<const std::byte*>(s.offset()), len);
  }
}

}  // namespace

ContiguousRun count_contiguous_trailing_axes(std::span<const std::uint64_t> extents,
                                             std::span<const std::uint64_t> src_strides,
                                             std::span<const std::uint64_t> dst_strides,
                                             std::uint64_t elem_size) {
  return count_run(extents, src_strides, dst_strides, elem_size);
}
ContiguousRun count_contiguous_trailing_axes(std::span<const std::uint64_t> extents,
                                             std::span<const std::uint32_t> src_strides,
                                             std::span<const std::uint64_t> dst_strides,
                                             std::uint64_t elem_size) {
  return count_run(extents, src_strides, dst_strides, elem_size);
}
ContiguousRun count_contiguous_trailing_axes(std::span<const std::uint64_t> extents,
                                             std::span<const std::uint64_t> src_strides,
                                             std::span<const std::uint32_t> dst_strides,
                                             std::uint64_t elem_size) {
  return count_run(extents, src_strides, dst_strides, elem_size);
}

void nd_copy(const std::byte* src, std::byte* dst, std::span<const std::uint64_t> extents,
             std::span<const std::uint64_t> src_strides, std::span<const std::uint64_t> dst_strides,
             std::uint64_t elem_size) {
  copy_box(src, dst, extents, src_strides, dst_strides, elem_size);
}
void nd_copy(const std::byte* src, std::byte* dst, std::span<const std::uint64_t> extents,
             std::span<const std::uint32_t> src_strides, std::span<const std::uint64_t> dst_strides,
             std::uint64_t elem_size) {
  copy_box(src, dst, extents, src_strides, dst_strides, elem_size);
}
void nd_copy(const std::byte* src, std::byte* dst, std::span<const std::uint64_t> extents,
             std::span<const std::uint64_t> src_strides, std::span<const std::uint32_t> dst_strides,
             std::uint64_t elem_size) {
  copy_box(src, dst, extents, src_strides, dst_strides, elem_size);
}

}  // namespace nuv
