// The byte and bit transposes behind the shuffle filters, one set per instruction set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace nuv::codec {

// Every set gives the same bytes; the portable one is the reference.
struct ShuffleKernels {
  std::string_view name;
  // n >= 1 whole elements of itemsize >= 2 bytes: dst[j*n + i] = src[i*itemsize + j].
  void (*shuffle)(const std::byte* src, std::byte* dst, std::size_t n, std::size_t itemsize);
  // The inverse of shuffle.
  void (*unshuffle)(const std::byte* src, std::byte* dst, std::size_t n, std::size_t itemsize);
  // One byte position of 8g elements (8g bytes, element order) to its 8 bit
  // planes of g bytes: bit t of planes[b*g + k] = bit b of rows[8k + t].
  void (*rows_to_planes)(const std::byte* rows, std::byte* planes, std::size_t g);
  // The inverse of rows_to_planes.
  void (*planes_to_rows)(const std::byte* planes, std::byte* rows, std::size_t g);
};

// The widest set this CPU runs, chosen once.
const ShuffleKernels& shuffle_kernels();
// Every set this CPU runs, the portable one first.
std::span<const ShuffleKernels* const> runnable_shuffle_kernels();

extern const ShuffleKernels kPortableShuffleKernels;
#if defined(__x86_64__)
extern const ShuffleKernels kSse2ShuffleKernels;
extern const ShuffleKernels kAvx2ShuffleKernels;
#endif

// The scalar pieces the vector sets finish their edges with.
//
// dst[c * dst_stride + r] = src[r * src_stride + c] for r < rows, c < cols.
void transpose_bytes_plain(const std::byte* src, std::size_t src_stride, std::byte* dst,
                           std::size_t dst_stride, std::size_t rows, std::size_t cols);
// rows_to_planes and planes_to_rows for groups first to g - 1 only.
void rows_to_planes_from(const std::byte* rows, std::byte* planes, std::size_t g,
                         std::size_t first);
void planes_to_rows_from(const std::byte* planes, std::byte* rows, std::size_t g,
                         std::size_t first);

}  // namespace nuv::codec
