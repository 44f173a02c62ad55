// The reversible byte-reordering filters applied to a block before zstd.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "nuv/codec/filter/shuffle_kernels.hpp"
#include "nuv/dtype.hpp"

namespace nuv::codec {

class TmpBufferPool;

enum class Filter : std::uint8_t {
  ByteShuffle = 0,
  BitShuffle = 1,
};

// One row per filter, all that the codec, the archive format and the Python
// parameters know of it: adding a filter is adding a row.
struct FilterInfo {
  using Apply = void (*)(std::span<const std::byte> src, std::span<std::byte> dst,
                         const Dtype& dtype, TmpBufferPool& pool, const ShuffleKernels& kernels);
  Filter id;
  std::uint32_t wire_tag;        // the field of the archive header's Filter.kind oneof
  std::string_view name;         // "ByteShuffle", as debug forms show it
  std::string_view python_name;  // "byte-shuffle", as params["filters"] takes it
  Apply encode;
  Apply decode;
};

// Every filter, in the order of their ids.
std::span<const FilterInfo> filter_table();
// Contract: `filter` is a row of the table.
const FilterInfo& filter_info(Filter filter);
// The row of a wire tag or Python name; nullptr for none.
const FilterInfo* filter_by_wire_tag(std::uint32_t tag);
const FilterInfo* filter_by_python_name(std::string_view name);

std::string_view filter_name(Filter filter);  // "ByteShuffle", "BitShuffle"

// The operations of one filter implementation.
template <class F>
concept FilterImpl = requires(std::span<const std::byte> src, std::span<std::byte> dst,
                              const Dtype& dtype, TmpBufferPool& pool) {
  F::encode(src, dst, dtype, pool);
  F::decode(src, dst, dtype, pool);
};

// Apply or undo one filter; source and destination have the same length and
// do not overlap. The item size of `dtype` (whole element) drives both filters.
// `kernels` is this CPU's widest set unless a test or benchmark names another.
void filter_encode(Filter filter, std::span<const std::byte> src, std::span<std::byte> dst,
                   const Dtype& dtype, TmpBufferPool& pool,
                   const ShuffleKernels& kernels = shuffle_kernels());
void filter_decode(Filter filter, std::span<const std::byte> src, std::span<std::byte> dst,
                   const Dtype& dtype, TmpBufferPool& pool,
                   const ShuffleKernels& kernels = shuffle_kernels());

}  // namespace nuv::codec
