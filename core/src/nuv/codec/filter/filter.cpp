// The filter table, and dispatch from a filter to its row.
#include "nuv/codec/filter/filter.hpp"

#include <array>

#include <fmt/format.h>

#include "nuv/codec/filter/bit_shuffle.hpp"
#include "nuv/codec/filter/byte_shuffle.hpp"
#include "nuv/error.hpp"

namespace nuv::codec {

namespace {

// Byte shuffle needs only the item size of the element.
template <auto shuffle>
void by_itemsize(std::span<const std::byte> src, std::span<std::byte> dst, const Dtype& dtype,
                 TmpBufferPool&, const ShuffleKernels& kernels) {
  shuffle(src, dst, dtype.itemsize(), kernels);
}

// The wire tags and Python names are part of the file format and the API:
// a row's values never change once written.
constexpr std::array<FilterInfo, 2> kFilters{{
    {Filter::ByteShuffle, 1, "ByteShuffle", "byte-shuffle", &by_itemsize<&byte_shuffle>,
     &by_itemsize<&byte_unshuffle>},
    {Filter::BitShuffle, 2, "BitShuffle", "bit-shuffle", &BitShuffleFilter::encode,
     &BitShuffleFilter::decode},
}};

constexpr bool ids_are_indices() {
  for (std::size_t i = 0; i < kFilters.size(); ++i)
    if (static_cast<std::size_t>(kFilters[i].id) != i) return false;
  return true;
}
static_assert(ids_are_indices(), "filter_info indexes the table by id");

}  // namespace

std::span<const FilterInfo> filter_table() {
  return kFilters;
}

const FilterInfo& filter_info(Filter filter) {
  const auto index = static_cast<std::size_t>(filter);
  if (index >= kFilters.size()) {
    contract_violation(fmt::format("unknown filter {}", static_cast<unsigned>(filter)));
  }
  return kFilters[index];
}

const FilterInfo* filter_by_wire_tag(std::uint32_t tag) {
  for (const auto& row : kFilters)
    if (row.wire_tag == tag) return &row;
  return nullptr;
}

const FilterInfo* filter_by_python_name(std::string_view name) {
  for (const auto& row : kFilters)
    if (row.python_name == name) return &row;
  return nullptr;
}

std::string_view filter_name(Filter filter) {
  return filter_info(filter).name;
}

void filter_encode(Filter filter, std::span<const std::byte> src, std::span<std::byte> dst,
                   const Dtype& dtype, TmpBufferPool& pool, const ShuffleKernels& kernels) {
  filter_info(filter).encode(src, dst, dtype, pool, kernels);
}

void filter_decode(Filter filter, std::span<const std::byte> src, std::span<std::byte> dst,
                   const Dtype& dtype, TmpBufferPool& pool, const ShuffleKernels& kernels) {
  filter_info(filter).decode(src, dst, dtype, pool, kernels);
}

}  // namespace nuv::codec
