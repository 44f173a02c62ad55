// One strided box copy for every stride width: merged trailing runs, then an NdIter walk.
#include "nuv/util/nd_copy.hpp"

#include <cstring>

#include "nuv/error.hpp"
#include "nuv/util/iter/nd.hpp"

namespace nuv {

namespace {

// Works from the last axis outward while both strides equal the bytes gathered so far. With
// extents {2, 3, 4}, 4-byte elements, source strides {48, 16, 4} and destination strides {100, 16,
// 4}, the run grows from 4 to 16 to 48 bytes and stops at 100, giving two axes. Both span types
// are indexed by the extents' length, so neither may be shorter.
template <class S, class D>
ContiguousRun count_run(std::span<const std::uint64_t> extents, std::span<const S> src_strides,
                        std::span<const D> dst_strides, std::uint64_t elem_size) {
  ContiguousRun run{0, elem_size};
  for (std::size_t k = extents.size(); k-- > 0;) {
    // One side being contiguous is not enough, as a single memcpy advances both by the same
    // amount. An axis of extent 1 also ends the run if its stride differs.
    if (src_strides[k] != run.bytes || dst_strides[k] != run.bytes) break;
    ++run.axes;
    run.bytes *= extents[k];
  }
  return run;
}

// n runs of `len` bytes, `ss` and `ds` bytes apart. Runs of one small element
// (a transposing copy) get a copy of fixed size instead of a memcpy call each.
template <std::size_t Len>
void copy_fixed_line(const std::byte* src, std::byte* dst, std::uint64_t n, std::uint64_t ss,
                     std::uint64_t ds) {
  for (std::uint64_t i = 0; i < n; ++i)
    std::memcpy(dst + i * ds, src + i * ss, Len);
}

// Turns the run-time length into a compile-time one for the common element sizes; other lengths,
// such as long merged runs, go through a general memcpy.
void copy_line(const std::byte* src, std::byte* dst, std::uint64_t n, std::uint64_t ss,
               std::uint64_t ds, std::size_t len) {
  switch (len) {
    case 1:
      return copy_fixed_line<1>(src, dst, n, ss, ds);
    case 2:
      return copy_fixed_line<2>(src, dst, n, ss, ds);
    case 4:
      return copy_fixed_line<4>(src, dst, n, ss, ds);
    case 8:
      return copy_fixed_line<8>(src, dst, n, ss, ds);
    case 16:
      return copy_fixed_line<16>(src, dst, n, ss, ds);
    default:
      for (std::uint64_t i = 0; i < n; ++i)
        std::memcpy(dst + i * ds, src + i * ss, len);
  }
}

// Splits the box into a contiguous inner run and outer axes, then copies one run per outer
// position. Strides are in bytes and unsigned. Source and destination must not overlap, because
// every path ends in memcpy.
template <class S, class D>
void copy_box(const std::byte* src, std::byte* dst, std::span<const std::uint64_t> extents,
              std::span<const S> src_strides, std::span<const D> dst_strides,
              std::uint64_t elem_size) {
  // Must come before count_run, which indexes both stride spans without checking them.
  if (extents.size() != src_strides.size() || src_strides.size() != dst_strides.size()) {
    contract_violation("nd_copy: extents and strides differ in length");
  }
  const ContiguousRun run = count_run(extents, src_strides, dst_strides, elem_size);
  const std::size_t outer = extents.size() - run.axes;
  const std::size_t len = static_cast<std::size_t>(run.bytes);
  // The whole box is one block. With no axes at all the run is still elem_size bytes, so a single
  // element is copied.
  if (outer == 0) {
    if (len != 0) std::memcpy(dst, src, len);
    return;
  }
  // An outer extent of zero means an empty box. An empty axis inside the merged run shows up as
  // len == 0 instead, so both tests are needed.
  for (std::size_t k = 0; k < outer; ++k) {
    if (extents[k] == 0) return;
  }
  if (len == 0) return;
  const std::uint64_t n = extents[outer - 1];
  const std::uint64_t ss = src_strides[outer - 1], ds = dst_strides[outer - 1];
  // A single outer axis needs no iterator. The box {2, 3, 4} with a 48-byte merged run becomes two
  // copies, 48 bytes apart in the source and 100 apart in the destination.
  if (outer == 1) {
    copy_line(src, dst, n, ss, ds, len);
    return;
  }
  // The last outer axis is a tight line loop; the axes before it are walked.
  DimDyn zeros, outer_src, outer_dst;
  // The walk starts at the origin and leaves out the axis that copy_line handles, hence outer - 1
  // axes.
  zeros.resize(outer - 1);
  outer_src.extend(src_strides.first(outer - 1));
  outer_dst.extend(dst_strides.first(outer - 1));
  NdIter it(zeros.span(), extents.first(outer - 1));
  // The base address serves as the starting offset, so each offset is already the full address of
  // a line and is cast straight back to a pointer.
  NdIterStridesOffset s(outer_src.span(), reinterpret_cast<std::uintptr_t>(src));
  NdIterStridesOffset d(outer_dst.span(), reinterpret_cast<std::uintptr_t>(dst));
  while (it.next()) {
    // Both offsets must be brought to the iterator's new position before the line is copied, or
    // source and destination would refer to different positions.
    s.update(it);
    d.update(it);
    copy_line(reinterpret_cast<const std::byte*>(s.offset()),
              reinterpret_cast<std::byte*>(d.offset()), n, ss, ds, len);
  }
}

}  // namespace

// The overloads differ only in stride width and share count_run, so they agree on what counts as
// contiguous. They do no length check of their own: callers must pass at least one stride per
// extent on each side.
ContiguousRun count_contiguous_trailing_axes(std::span<const std::uint64_t> extents,
                                             std::span<const std::uint64_t> src_strides,
                                             std::span<const std::uint64_t> dst_strides,
                                             std::uint64_t elem_size) {
  return count_run(extents, src_strides, dst_strides, elem_size);
}
// Narrow source strides are widened for the comparison, so the byte count is still tracked in 64
// bits.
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

// Each overload forwards to copy_box, where the length check and the handling of empty boxes live;
// a change there reaches all stride widths.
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
// Here the destination has the narrow strides; copy_box widens them to 64 bits before it
// multiplies by an index in the line loop.
void nd_copy(const std::byte* src, std::byte* dst, std::span<const std::uint64_t> extents,
             std::span<const std::uint64_t> src_strides, std::span<const std::uint32_t> dst_strides,
             std::uint64_t elem_size) {
  copy_box(src, dst, extents, src_strides, dst_strides, elem_size);
}

}  // namespace nuv
