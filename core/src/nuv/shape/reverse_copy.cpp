// Reversing copies: runs of items of a fixed size reversed in registers (SSE2,
// part of every x86-64; elsewhere item by item, the same bytes), and the box
// walk that hands them their runs.
#include "nuv/shape/reverse_copy.hpp"

#include <array>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "nuv/error.hpp"
#include "nuv/shape/dimension.hpp"
#include "nuv/shape/iter/nd.hpp"
#include "nuv/shape/nd_copy.hpp"

namespace nuv {

namespace {

#if defined(__SSE2__)
// The 16 / Size items of a register in reverse order.
template <std::size_t Size>
__m128i reverse_lanes(__m128i v) {
  if constexpr (Size == 8) return _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2));
  v = _mm_shuffle_epi32(v, _MM_SHUFFLE(0, 1, 2, 3));
  if constexpr (Size == 4) return v;
  v = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 3, 0, 1)), _MM_SHUFFLE(2, 3, 0, 1));
  if constexpr (Size == 2) return v;
  return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
}
#endif

template <std::size_t Size>
void reverse_fixed(const std::byte* src, std::byte* dst, std::uint64_t count) {
  std::uint64_t i = 0;
#if defined(__SSE2__)
  if constexpr (16 % Size == 0 && Size < 16) {
    constexpr std::uint64_t lanes = 16 / Size;
    for (; i + lanes <= count; i += lanes) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * Size));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (count - lanes - i) * Size),
                       reverse_lanes<Size>(v));
    }
  }
#endif
  for (; i < count; ++i)
    std::memcpy(dst + (count - 1 - i) * Size, src + i * Size, Size);
}

// Item sizes up to this get a copy of fixed size per item (struct dtypes of
// odd sizes included); larger ones a memcpy call each.
constexpr std::size_t kFixedSizes = 32;
using ReverseFixed = void (*)(const std::byte*, std::byte*, std::uint64_t);

template <std::size_t... I>
constexpr std::array<ReverseFixed, sizeof...(I)> reverse_table(std::index_sequence<I...>) {
  return {&reverse_fixed<I + 1>...};
}
constexpr std::array<ReverseFixed, kFixedSizes> kReverseFixed =
    reverse_table(std::make_index_sequence<kFixedSizes>{});

const std::byte* at(std::uintptr_t address) {
  return reinterpret_cast<const std::byte*>(address);
}
std::byte* at_mut(std::uintptr_t address) {
  return reinterpret_cast<std::byte*>(address);
}

}  // namespace

void reverse_items(const std::byte* src, std::byte* dst, std::uint64_t count,
                   std::uint64_t elem_size) {
  if (elem_size - 1 < kFixedSizes) {
    kReverseFixed[elem_size - 1](src, dst, count);
    return;
  }
  for (std::uint64_t i = 0; i < count; ++i)
    std::memcpy(dst + (count - 1 - i) * elem_size, src + i * elem_size, elem_size);
}

void nd_copy_reversed(const std::byte* src, std::byte* dst, std::span<const std::uint64_t> extents,
                      std::span<const std::uint64_t> src_strides,
                      std::span<const std::uint64_t> dst_strides, std::span<const bool> reversed,
                      std::uint64_t elem_size) {
  const std::size_t n = extents.size();
  if (src_strides.size() != n || dst_strides.size() != n || reversed.size() != n) {
    contract_violation("nd_copy_reversed: extents, strides and flags differ in length");
  }
  for (const std::uint64_t e : extents) {
    if (e == 0) return;
  }
  // Only an axis longer than one item changes the order.
  const auto flips = [&](std::size_t k) { return reversed[k] && extents[k] > 1; };
  std::size_t last = n;
  for (std::size_t k = 0; k < n; ++k) {
    if (flips(k)) last = k;
  }
  if (last == n) {
    nd_copy(src, dst, extents, src_strides, dst_strides, elem_size);
    return;
  }
  // Walked from the destination of src's first item, backwards along the
  // reversed axes (wrapping offsets; every address reached lies in the box).
  std::uintptr_t dst_first = reinterpret_cast<std::uintptr_t>(dst);
  DimDyn dst_steps;
  for (std::size_t k = 0; k < n; ++k) {
    if (flips(k)) dst_first += (extents[k] - 1) * dst_strides[k];
    dst_steps.push_back(flips(k) ? 0 - dst_strides[k] : dst_strides[k]);
  }

  // The axes from `inner` on are copied per position of the ones before.
  std::size_t inner = last + 1;
  std::uint64_t run_items = 1;
  bool one_run = false;
  if (inner < n) {
    // Trailing axes that keep their order: rows copied whole.
    const ContiguousRun run = count_contiguous_trailing_axes(
        extents.subspan(inner), src_strides.subspan(inner), dst_strides.subspan(inner), elem_size);
    one_run = run.axes == n - inner;
    run_items = run.bytes / elem_size;
  } else {
    // The last axis reverses; reversed axes before it that continue its run
    // on both sides (a flip of several trailing axes) reverse with it.
    inner = n - 1;
    run_items = extents[n - 1];
    one_run = src_strides[n - 1] == elem_size && dst_strides[n - 1] == elem_size;
    while (one_run && inner > 0) {
      const std::size_t k = inner - 1;
      const std::uint64_t run_bytes = run_items * elem_size;
      if (extents[k] != 1 &&
          !(reversed[k] && src_strides[k] == run_bytes && dst_strides[k] == run_bytes)) {
        break;
      }
      run_items *= extents[k];
      inner = k;
    }
  }
  const bool reverses = inner <= last;
  const auto copy_inner = [&](std::uintptr_t s, std::uintptr_t d) {
    if (one_run && !reverses) {
      std::memcpy(at_mut(d), at(s), run_items * elem_size);
    } else if (one_run) {
      reverse_items(at(s), at_mut(d - (run_items - 1) * elem_size), run_items, elem_size);
    } else if (!reverses) {
      nd_copy(at(s), at_mut(d), extents.subspan(inner), src_strides.subspan(inner),
              dst_strides.subspan(inner), elem_size);
    } else {
      // The last axis reversed across a strided side: item by item.
      for (std::uint64_t i = 0; i < extents[n - 1]; ++i) {
        std::memcpy(at_mut(d + i * dst_steps[n - 1]), at(s + i * src_strides[n - 1]), elem_size);
      }
    }
  };
  const std::uintptr_t src_first = reinterpret_cast<std::uintptr_t>(src);
  if (inner == 0) {
    copy_inner(src_first, dst_first);
    return;
  }
  // The axis just before the inner part is a tight loop; the ones before it
  // are walked.
  const std::size_t line = inner - 1;
  const auto copy_line = [&](std::uintptr_t s, std::uintptr_t d) {
    for (std::uint64_t i = 0; i < extents[line]; ++i)
      copy_inner(s + i * src_strides[line], d + i * dst_steps[line]);
  };
  if (line == 0) {
    copy_line(src_first, dst_first);
    return;
  }
  DimDyn zeros;
  zeros.resize(line);
  NdIter it(zeros.span(), extents.first(line));
  NdIterStridesOffset s(src_strides.first(line), src_first);
  NdIterStridesOffset d(dst_steps.span().first(line), dst_first);
  while (it.next()) {
    s.update(it);
    d.update(it);
    copy_line(s.offset(), d.offset());
  }
}

}  // namespace nuv
