// One strided box copy for every stride width: merged trailing runs, then an NdIter walk.
#include "nuv/shape/nd_copy.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "nuv/error.hpp"
#include "nuv/shape/dimension.hpp"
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

#if defined(__SSE2__)
// The low (or high) halves of two registers, interleaved in units of Len bytes.
template <std::size_t Len, bool High>
__m128i interleave(__m128i a, __m128i b) {
  if constexpr (Len == 1) return High ? _mm_unpackhi_epi8(a, b) : _mm_unpacklo_epi8(a, b);
  if constexpr (Len == 2) return High ? _mm_unpackhi_epi16(a, b) : _mm_unpacklo_epi16(a, b);
  if constexpr (Len == 4) return High ? _mm_unpackhi_epi32(a, b) : _mm_unpacklo_epi32(a, b);
  return High ? _mm_unpackhi_epi64(a, b) : _mm_unpacklo_epi64(a, b);
}

// 16 / Len registers of 16 bytes become their columns: each round interleaves
// register i with register i + half (a perfect shuffle), and log2(16 / Len)
// rounds bring every column together.
template <std::size_t Len>
void transpose_registers(__m128i (&r)[16 / Len]) {
  constexpr std::size_t rows = 16 / Len;
  for (std::size_t round = 1; round < rows; round *= 2) {
    __m128i next[rows];
    for (std::size_t i = 0; i < rows / 2; ++i) {
      next[2 * i] = interleave<Len, false>(r[i], r[i + rows / 2]);
      next[2 * i + 1] = interleave<Len, true>(r[i], r[i + rows / 2]);
    }
    std::copy(next, next + rows, r);
  }
}
#endif

// A whole buffered tile transposed: column j of `buf` becomes the line at
// `d + j * step`. SSE2 is part of x86-64, so there the tile moves as squares
// of registers; elsewhere run by run. A copy is a copy: every path gives the
// same bytes.
template <std::size_t Len>
void transpose_tile(const TileBuffer<Len>& buf, std::byte* d, std::uint64_t step) {
  constexpr std::size_t tile = kTileBytes / Len;
#if defined(__SSE2__)
  constexpr std::size_t rows = 16 / Len;
  for (std::size_t j = 0; j < tile; j += rows) {
    for (std::size_t i = 0; i < tile; i += rows) {
      __m128i r[rows];
      for (std::size_t q = 0; q < rows; ++q)
        r[q] = _mm_load_si128(reinterpret_cast<const __m128i*>(buf[i + q] + j * Len));
      transpose_registers<Len>(r);
      for (std::size_t q = 0; q < rows; ++q)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + (j + q) * step + i * Len), r[q]);
    }
  }
#else
  scatter_tile<Len>(buf, d, step, tile, tile);
#endif
}

// Lines of a transposed tile streamed to their places, bypassing the caches:
// a destination far larger than they are would only evict what the copy
// reads, and each line is written whole, so none needs reading first.
template <std::size_t Len>
void stream_tile(const TileBuffer<Len>& lines, std::byte* d, std::uint64_t step) {
#if defined(__SSE2__)
  for (std::size_t j = 0; j < kTileBytes / Len; ++j) {
    for (std::size_t k = 0; k < kTileBytes; k += 16) {
      _mm_stream_si128(reinterpret_cast<__m128i*>(d + j * step + k),
                       _mm_load_si128(reinterpret_cast<const __m128i*>(lines[j] + k)));
    }
  }
#else
  for (std::size_t j = 0; j < kTileBytes / Len; ++j)
    std::memcpy(d + j * step, lines[j], kTileBytes);
#endif
}

// Destinations spread over more than this many bytes are written with
// streaming stores, where lines can be (see stream_tile).
constexpr std::uint64_t kStreamSpanBytes = std::uint64_t{8} << 20;

// Whether stream_tile may stream to lines that start at `d` and `step` bytes apart.
bool streams(const std::byte* d, std::uint64_t step, std::uint64_t span) {
#if defined(__SSE2__)
  return span >= kStreamSpanBytes && reinterpret_cast<std::uintptr_t>(d) % kTileBytes == 0 &&
         step % kTileBytes == 0;
#else
  (void)d, (void)step, (void)span;
  return false;
#endif
}

// Every streamed store is visible before the copy returns.
inline void end_streaming(bool streamed) {
#if defined(__SSE2__)
  if (streamed) _mm_sfence();
#else
  (void)streamed;
#endif
}

// A row of a partial tile, n <= kTileBytes bytes, in fixed-size pieces that
// may overlap. A copy of a size known only to be small became `rep movsq`,
// whose start-up cost more than a row of a few runs: planes a few runs wide
// (a fold over a reshaped transpose reads its source so) took over half that
// fold's time.
inline void copy_short_row(std::byte* d, const std::byte* s, std::uint64_t n) {
  static_assert(kTileBytes == 64);
  if (n >= 16) {
    std::memcpy(d, s, 16);
    if (n > 32) std::memcpy(d + 16, s + 16, 16);
    if (n > 48) std::memcpy(d + 32, s + 32, 16);
    std::memcpy(d + n - 16, s + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(d, s, 8);
    std::memcpy(d + n - 8, s + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(d, s, 4);
    std::memcpy(d + n - 4, s + n - 4, 4);
  } else {
    for (std::uint64_t k = 0; k < n; ++k)
      d[k] = s[k];
  }
}

template <std::size_t Len>
void copy_fixed_tiles(const std::byte* src, std::byte* dst, const PlaneSteps& p) {
  constexpr std::uint64_t tile = kTileBytes / Len;
  alignas(kTileBytes) TileBuffer<Len> buf;
  alignas(kTileBytes) TileBuffer<Len> out;
  // Whole tiles write whole lines when the destination's rows are line-aligned.
  const bool stream = streams(dst, p.dsj, p.nj * p.dsj);
  bool streamed = false;
  for (std::uint64_t j0 = 0; j0 < p.nj; j0 += tile) {
    const std::uint64_t tj = std::min(tile, p.nj - j0);
    for (std::uint64_t i0 = 0; i0 < p.ni; i0 += tile) {
      const std::uint64_t ti = std::min(tile, p.ni - i0);
      const std::byte* s = src + i0 * p.ssi + j0 * Len;
      std::byte* d = dst + i0 * Len + j0 * p.dsj;
      if (ti == tile && tj == tile) {
        for (std::uint64_t i = 0; i < tile; ++i)
          std::memcpy(buf[i], s + i * p.ssi, kTileBytes);
        if (stream) {
          transpose_tile<Len>(buf, out[0], kTileBytes);
          stream_tile<Len>(out, d, p.dsj);
          streamed = true;
        } else {
          transpose_tile<Len>(buf, d, p.dsj);
        }
        continue;
      }
      for (std::uint64_t i = 0; i < ti; ++i)
        copy_short_row(buf[i], s + i * p.ssi, tj * Len);
      scatter_tile<Len>(buf, d, p.dsj, ti, tj);
    }
  }
  end_streaming(streamed);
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
              std::uint64_t elem_size);

// A transpose whose two contiguous axes (the source's run, the destination's
// run) are not the last two (a month axis first, written 12 items apart,
// under rows and columns): the walk takes them last, so that they are
// copied in tiles rather than item by item across the destination's lines.
// False where the axes are in place already or no tile applies.
template <class S, class D>
bool copied_with_runs_last(const std::byte* src, std::byte* dst,
                           std::span<const std::uint64_t> extents, std::span<const S> src_strides,
                           std::span<const D> dst_strides, std::uint64_t elem_size) {
  const std::size_t n = extents.size();
  if (n < 3 || elem_size > 16 || kTileBytes % elem_size != 0) return false;
  std::size_t a = n, b = n;  // the source's run axis, the destination's
  for (std::size_t k = 0; k < n; ++k) {
    if (extents[k] < 2) continue;
    if (src_strides[k] == elem_size) a = k;
    if (dst_strides[k] == elem_size) b = k;
  }
  if (a == n || b == n || a == b || std::min(a, b) == n - 2) return false;
  // The one already last stays last.
  const std::size_t last = b == n - 1 ? b : a, before = last == a ? b : a;
  ArrayVec<std::uint64_t, NDIM_MAX> e;
  ArrayVec<S, NDIM_MAX> ss;
  ArrayVec<D, NDIM_MAX> ds;
  for (std::size_t axis = 0; axis <= n; ++axis) {
    const std::size_t k = axis < n ? axis : before;
    if (axis < n && (k == a || k == b)) continue;
    e.push_back(extents[k]);
    ss.push_back(src_strides[k]);
    ds.push_back(dst_strides[k]);
  }
  e.push_back(extents[last]);
  ss.push_back(src_strides[last]);
  ds.push_back(dst_strides[last]);
  copy_box(src, dst, std::span<const std::uint64_t>(e.data(), e.size()),
           std::span<const S>(ss.data(), ss.size()), std::span<const D>(ds.data(), ds.size()),
           elem_size);
  return true;
}

template <class S, class D>
void copy_box(const std::byte* src, std::byte* dst, std::span<const std::uint64_t> extents,
              std::span<const S> src_strides, std::span<const D> dst_strides,
              std::uint64_t elem_size) {
  if (extents.size() != src_strides.size() || src_strides.size() != dst_strides.size()) {
    contract_violation("nd_copy: extents and strides differ in length");
  }
  // Axes one item long move nothing, but one last would stop the run there
  // and leave every item its own walked step (a column of a transpose).
  if (std::find(extents.begin(), extents.end(), std::uint64_t{1}) != extents.end()) {
    ArrayVec<std::uint64_t, NDIM_MAX> e;
    ArrayVec<S, NDIM_MAX> ss;
    ArrayVec<D, NDIM_MAX> ds;
    for (std::size_t k = 0; k < extents.size(); ++k) {
      if (extents[k] == 1) continue;
      e.push_back(extents[k]);
      ss.push_back(src_strides[k]);
      ds.push_back(dst_strides[k]);
    }
    return copy_box(src, dst, std::span<const std::uint64_t>(e.data(), e.size()),
                    std::span<const S>(ss.data(), ss.size()),
                    std::span<const D>(ds.data(), ds.size()), elem_size);
  }
  if (copied_with_runs_last(src, dst, extents, src_strides, dst_strides, elem_size)) return;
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
