// Compressed reads: the whole-block fast path and the block walk.
#include "nuv/storage/compressed.hpp"

#include <cstring>
#include <optional>
#include <vector>

#include "nuv/shape/iter/block.hpp"
#include "nuv/shape/iter/nd.hpp"
#include "nuv/shape/nd_copy.hpp"
#include "nuv/util/checked.hpp"

namespace nuv::storage {

std::uint64_t block_count(std::span<const std::uint64_t> grid) {
  const auto count = try_product(grid);
  if (!count || *count >= (std::uint64_t{1} << 63)) {
    raise(ErrorKind::InvalidArgument, "block grid {} holds too many blocks", debug_list(grid));
  }
  return *count;
}

ArrayBlockTableStorageBase::ArrayBlockTableStorageBase(BlockTable table, DimDyn shape,
                                                       const ArrayParams& params)
    // Both arguments only read `table`, so their order does not matter.
    : ArrayBlockTableStorageBase(BlockTable(table), shape,
                                 params.into_spec(shape.span(), table.dtype())) {}

ArrayBlockTableStorageBase::ArrayBlockTableStorageBase(BlockTable table, DimDyn shape,
                                                       ArraySpecOwned spec)
    : table_(std::move(table)), spec_(std::move(spec)), shape_(shape) {
  const std::uint64_t itemsize = table_.dtype().itemsize();
  const BlockShape& block = spec_.layout().block_shape;
  if (block.size() != shape_.size()) contract_violation("block shape differs in length from shape");
  for (std::size_t k = 0; k < shape_.size(); ++k) {
    const std::uint64_t b = block[k];
    if (b == 0) contract_violation("block extent 0");
    block_extents_.push_back(b);
    block_grid_.push_back(ceil_div(shape_[k], b));
  }
  // Block numbers of a grid this large would wrap and name the wrong blocks.
  block_count(block_grid_.span());
  grid_strides_ = contiguous_strides(block_grid_.span(), 1);
  block_strides_ = contiguous_strides(block_extents_.span(), itemsize);
  // At most 8 extents of 32 bits times a 16-bit item size: refused, not
  // wrapped, when a caller's spec is that large.
  const auto bytes = block_bytes(block, itemsize);
  if (!bytes)
    raise(ErrorKind::InvalidArgument, "block shape {} overflows 64 bits", debug_list(block));
  block_bytes_ = *bytes;
}

std::uint64_t ArrayBlockTableStorageBase::block_number(
    std::span<const std::uint64_t> position) const {
  std::uint64_t number = 0;
  for (std::size_t k = 0; k < position.size(); ++k)
    number += position[k] * grid_strides_[k];
  return number;
}

void ArrayBlockTableStorageBase::read_data(Region region, std::span<std::byte> out,
                                           ReadContext& ctx) const {
  check_read_request(region, shape_.span(), dtype(), out);
  if (shape_.empty()) {
    table_.read_block(0, out, ctx);
    return;
  }
  DimDyn region_extents;
  for (auto r : region)
    region_extents.push_back(r.len());
  const DimDyn out_strides = contiguous_strides(region_extents.span(), dtype().itemsize());
  read_blocks(region, out.data(), out_strides.span(), true, ctx);
}

bool ArrayBlockTableStorageBase::read_data_strided(Region region, std::byte* out,
                                                   std::span<const std::uint64_t> out_strides,
                                                   ReadContext& ctx) const {
  if (shape_.empty()) return false;
  read_blocks(region, out, out_strides, false, ctx);
  return true;
}

bool ArrayBlockTableStorageBase::read_raw_box(std::uint64_t number, const BlockOverlapWalk& walk,
                                              std::byte* dst,
                                              std::span<const std::uint64_t> out_strides) const {
  const std::size_t n = shape_.size();
  const DimDyn& size = walk.size();
  // One stretch of the block's bytes: past its first axis longer than 1 the
  // box spans the block; rows short enough that a copy out of a whole block
  // costs less are left to the cache.
  const std::uint64_t row_bytes = size[n - 1] * dtype().itemsize();
  if (row_bytes < kMinRawRunBytes || !whole_block_is_run(size.span(), block_extents_.span())) {
    return false;
  }
  std::uint64_t offset = number * block_bytes_;
  for (std::size_t k = 0; k < n; ++k)
    offset += walk.offset()[k] * block_strides_[k];
  std::vector<std::span<std::byte>> rows;
  DimDyn zeros, row_grid;
  zeros.resize(n - 1);
  for (std::size_t k = 0; k + 1 < n; ++k)
    row_grid.push_back(size[k]);
  NdIter row(zeros.span(), row_grid.span());
  while (row.next()) {
    std::byte* at = dst;
    for (std::size_t k = 0; k + 1 < n; ++k)
      at += row.index()[k] * out_strides[k];
    rows.emplace_back(at, row_bytes);
  }
  table_.raw()->read_pieces(offset, rows);
  return true;
}

void ArrayBlockTableStorageBase::read_blocks(Region region, std::byte* out,
                                             std::span<const std::uint64_t> out_strides,
                                             bool row_major, ReadContext& ctx) const {
  const std::size_t n = shape_.size();
  DimDyn start, end;
  for (auto r : region) {
    start.push_back(r.start);
    end.push_back(r.end);
  }
  BlockOverlapWalk walk(start.span(), end.span(), block_extents_.span());
  if (!walk.next()) return;  // empty region: nothing to decode
  const std::uint64_t first_number = block_number(walk.index().span());
  codec::DecodedBlockCache& cache = ctx.block_cache();
  // Blocks decoded for earlier requests through this context are reused: a
  // chunked reader asks for many regions inside one block.
  const bool cached = block_bytes_ <= codec::DecodedBlockCache::kMaxBlockBytes;
  const bool keep_whole = read_again_ || ctx.keeps_whole_blocks;
  const auto decode_kept = [&](std::uint64_t number) -> const std::byte* {
    table_.check_stored_block(number);
    const std::size_t entry = cache.reserve(table_.id(), number, block_bytes_);
    table_.read_block(number, cache.buffer(entry), ctx);
    cache.keep(entry);
    return cache.buffer(entry).data();
  };
  // A whole block goes straight into place, unless a part of it was decoded
  // for an earlier request and is kept, or the node's readers come back to it.
  const auto read_whole = [&](std::uint64_t number, std::span<std::byte> into) {
    if (const std::byte* hit = cache.find(table_.id(), number)) {
      std::memcpy(into.data(), hit, into.size());
    } else if (keep_whole && cached) {
      std::memcpy(into.data(), decode_kept(number), into.size());
    } else {
      table_.read_block(number, into, ctx);
    }
  };
  if (row_major && walk.iter().count() == 1 && walk.whole()) {
    read_whole(first_number, std::span<std::byte>(out, block_bytes_));
    return;
  }

  // The scratch buffer is sized from the block shape; a table whose block
  // size disagrees is refused here, before anything is copied out of it.
  table_.check_block_buffer(block_bytes_);
  const std::uint64_t itemsize = dtype().itemsize();
  // A whole block that is one run of a row-major output is decoded straight
  // into place.
  DimDyn region_extents;
  for (auto r : region)
    region_extents.push_back(r.len());
  const bool block_is_run =
      row_major && whole_block_is_run(block_extents_.span(), region_extents.span());
  std::optional<codec::TmpBuf> scratch;
  if (!cached) {
    // A block's size comes from the file: its frame must back it before a
    // buffer that large is taken.
    table_.check_stored_block(first_number);
    scratch.emplace(ctx.pool().get(block_bytes_, dtype().alignment()));
  }
  // Raw blocks whose rows the output takes as runs are read straight into it.
  const bool raw_runs = table_.raw() != nullptr && out_strides[n - 1] == itemsize;
  NdIterStridesOffset number(grid_strides_.span(), first_number);
  do {
    number.update(walk.iter());
    std::byte* dst = out;
    for (std::size_t k = 0; k < n; ++k)
      dst += walk.box_offset(k) * out_strides[k];
    if (block_is_run && walk.whole()) {
      read_whole(number.offset(), std::span<std::byte>(dst, block_bytes_));
      continue;
    }
    if (raw_runs && read_raw_box(number.offset(), walk, dst, out_strides)) continue;
    const std::byte* src;
    if (const std::byte* hit = cached ? cache.find(table_.id(), number.offset()) : nullptr) {
      src = hit;
    } else if (!cached || (!row_major && walk.whole() && !keep_whole)) {
      if (!scratch) scratch.emplace(ctx.pool().get(block_bytes_, dtype().alignment()));
      table_.read_block(number.offset(), scratch->span(), ctx);
      src = scratch->data();
    } else {
      src = decode_kept(number.offset());
    }
    for (std::size_t k = 0; k < n; ++k)
      src += walk.offset()[k] * block_strides_[k];
    nd_copy(src, dst, walk.size().span(), block_strides_.span(), out_strides, itemsize);
  } while (walk.next());
}

}  // namespace nuv::storage
