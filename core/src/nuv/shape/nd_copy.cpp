// One strided box copy for every stride width: merged trailing runs, then an NdIter walk.
#include "nuv/shape/nd_copy.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "nuv/error.hpp"
#include "nuv/shape/iter/nd.hpp"

namespace nuv {

namespace {

// The side of a transposing tile in bytes of runs: a cache line.
constexpr std::size_t kTileBytes = 64;

// Two axes of a copy: extents, then source and destination byte steps.
struct PlaneSteps {
  std::uint64_t ni, nj, ssi, ssj, dsi, dsj;
};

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

// n runs of `len` bytes, `ss` and `ds` bytes apart. Runs of one small element
// (a transposing copy) get a copy of fixed size instead of a memcpy call each.
template <std::size_t Len>
void copy_fixed_line(const std::byte* src, std::byte* dst, std::uint64_t n, std::uint64_t ss,
                     std::uint64_t ds) {
  for (std::uint64_t i = 0; i < n; ++i)
    std::memcpy(dst + i * ds, src + i * ss, Len);
}

// Two axes of runs of Len bytes, contiguous along j in the source and along i
// in the destination (a transpose), in square tiles a cache line wide. Each
// tile is read whole into a small buffer, then written line by line: straight
// across, both sides' lines often fall in one cache set (power-of-two row
// lengths) and evict each other before a line is complete.
template <std::size_t Len>
using TileBuffer = std::byte[kTileBytes / Len][kTileBytes];

// The first `ti` runs of the first `tj` columns of a buffered tile, written
// out transposed one run at a time.
template <std::size_t Len>
void scatter_tile(const TileBuffer<Len>& buf, std::byte* d, std::uint64_t dsj, std::uint64_t ti,
                  std::uint64_t tj) {
  for (std::uint64_t j = 0; j < tj; ++j)
    for (std::uint64_t i = 0; i < ti; ++i)
      std::memcpy(d + j * dsj + i * Len, buf[i] + j * Len, Len);
}

// A whole buffered tile written out transposed. SSE2 is part of x86-64, so
// 4- and 8-byte runs move as 4x4 and 2x2 blocks of registers there; a copy is
// a copy, so every path writes the same bytes.
template <std::size_t Len>
void write_whole_tile(const TileBuffer<Len>& buf, std::byte* d, std::uint64_t dsj) {
  constexpr std::uint64_t tile = kTileBytes / Len;
#if defined(__SSE2__)
  const auto load = [](const std::byte* p) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(p));
  };
  const auto store = [](std::byte* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
  };
  if constexpr (Len == 4) {
    for (std::uint64_t j = 0; j < tile; j += 4) {
      for (std::uint64_t i = 0; i < tile; i += 4) {
        const __m128i r0 = load(buf[i] + j * 4), r1 = load(buf[i + 1] + j * 4);
        const __m128i r2 = load(buf[i + 2] + j * 4), r3 = load(buf[i + 3] + j * 4);
        const __m128i t0 = _mm_unpacklo_epi32(r0, r1), t1 = _mm_unpackhi_epi32(r0, r1);
        const __m128i t2 = _mm_unpacklo_epi32(r2, r3), t3 = _mm_unpackhi_epi32(r2, r3);
        std::byte* out = d + j * dsj + i * 4;
        store(out, _mm_unpacklo_epi64(t0, t2));
        store(out + dsj, _mm_unpackhi_epi64(t0, t2));
        store(out + 2 * dsj, _mm_unpacklo_epi64(t1, t3));
        store(out + 3 * dsj, _mm_unpackhi_epi64(t1, t3));
      }
    }
    return;
  } else if constexpr (Len == 8) {
    for (std::uint64_t j = 0; j < tile; j += 2) {
      for (std::uint64_t i = 0; i < tile; i += 2) {
        const __m128i r0 = load(buf[i] + j * 8), r1 = load(buf[i + 1] + j * 8);
        std::byte* out = d + j * dsj + i * 8;
        store(out, _mm_unpacklo_epi64(r0, r1));
        store(out + dsj, _mm_unpackhi_epi64(r0, r1));
      }
    }
    return;
  }
#endif
  scatter_tile<Len>(buf, d, dsj, tile, tile);
}

template <std::size_t Len>
void copy_fixed_tiles(const std::byte* src, std::byte* dst, const PlaneSteps& p) {
  constexpr std::uint64_t tile = kTileBytes / Len;
  alignas(kTileBytes) TileBuffer<Len> buf;
  for (std::uint64_t j0 = 0; j0 < p.nj; j0 += tile) {
    const std::uint64_t tj = std::min(tile, p.nj - j0);
    for (std::uint64_t i0 = 0; i0 < p.ni; i0 += tile) {
      const std::uint64_t ti = std::min(tile, p.ni - i0);
      const std::byte* s = src + i0 * p.ssi + j0 * Len;
      std::byte* d = dst + i0 * Len + j0 * p.dsj;
      if (ti == tile && tj == tile) {
        for (std::uint64_t i = 0; i < tile; ++i)
          std::memcpy(buf[i], s + i * p.ssi, kTileBytes);
        write_whole_tile<Len>(buf, d, p.dsj);
        continue;
      }
      for (std::uint64_t i = 0; i < ti; ++i)
        std::memcpy(buf[i], s + i * p.ssi, tj * Len);
      scatter_tile<Len>(buf, d, p.dsj, ti, tj);
    }
  }
}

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

// The last two axes of a copy of `len`-byte runs as a plane copy_tiles takes:
// contiguous along j in the source and along i in the destination, the axes
// swapped if need be.
std::optional<PlaneSteps> tiled_transpose(const PlaneSteps& p, std::size_t len) {
  if (len > 16 || kTileBytes % len != 0) return std::nullopt;
  if (p.ssj == len && p.dsi == len && p.dsj != len) return p;
  if (p.dsj == len && p.ssi == len && p.ssj != len)
    return PlaneSteps{p.nj, p.ni, p.ssj, p.ssi, p.dsj, p.dsi};
  return std::nullopt;
}

void copy_tiles(const std::byte* src, std::byte* dst, const PlaneSteps& p, std::size_t len) {
  switch (len) {
    case 1:
      return copy_fixed_tiles<1>(src, dst, p);
    case 2:
      return copy_fixed_tiles<2>(src, dst, p);
    case 4:
      return copy_fixed_tiles<4>(src, dst, p);
    case 8:
      return copy_fixed_tiles<8>(src, dst, p);
    case 16:
      return copy_fixed_tiles<16>(src, dst, p);
    default:
      contract_violation("nd_copy: no tiled copy for this run length");
  }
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
  const std::uint64_t n = extents[outer - 1];
  const std::uint64_t ss = src_strides[outer - 1], ds = dst_strides[outer - 1];
  // The last outer axis is a tight line loop, or the last two a tiled
  // transpose; the axes before them are walked.
  std::size_t walked = outer - 1;
  std::optional<PlaneSteps> plane;
  if (outer >= 2) {
    plane = tiled_transpose(
        {extents[outer - 2], n, src_strides[outer - 2], ss, dst_strides[outer - 2], ds}, len);
    if (plane) --walked;
  }
  const auto copy_inner = [&](const std::byte* s, std::byte* d) {
    if (plane) {
      copy_tiles(s, d, *plane, len);
    } else {
      copy_line(s, d, n, ss, ds, len);
    }
  };
  if (walked == 0) {
    copy_inner(src, dst);
    return;
  }
  DimDyn zeros, outer_src, outer_dst;
  zeros.resize(walked);
  outer_src.extend(src_strides.first(walked));
  outer_dst.extend(dst_strides.first(walked));
  NdIter it(zeros.span(), extents.first(walked));
  NdIterStridesOffset s(outer_src.span(), reinterpret_cast<std::uintptr_t>(src));
  NdIterStridesOffset d(outer_dst.span(), reinterpret_cast<std::uintptr_t>(dst));
  while (it.next()) {
    s.update(it);
    d.update(it);
    copy_inner(reinterpret_cast<const std::byte*>(s.offset()),
               reinterpret_cast<std::byte*>(d.offset()));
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
