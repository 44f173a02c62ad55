// Flip: axis checks, and reads of the mirrored box, block by block of the
// source, copied back to front into place.
#include "nuv/ops/shape_ops/flip.hpp"

#include "nuv/storage/index_map.hpp"

#include <algorithm>
#include <optional>

#include "nuv/shape/iter/nd.hpp"
#include "nuv/shape/nd_copy.hpp"
#include "nuv/shape/reverse_copy.hpp"
#include "nuv/util/checked.hpp"
#include "nuv/util/interrupt.hpp"

namespace nuv::ops::shape_ops {

Flip::Flip(ArrayStorageAny source, std::span<const std::uint64_t> axes)
    : ShapeView(std::move(source)) {
  const std::size_t n = shape_.size();
  reversed_.resize(n, false);
  for (auto a : axes) {
    if (a >= n) {
      raise(ErrorKind::InvalidShapeOperation,
            "flip axis {} is out of bounds for array with ndim {}", a, n);
    }
    if (reversed_[a]) raise(ErrorKind::InvalidShapeOperation, "duplicate axis {} in flip", a);
    reversed_[a] = true;
  }
  for (std::size_t k = 0; k < n; ++k) {
    if (reversed_[k]) axes_.push_back(static_cast<std::uint8_t>(k));
  }
}

namespace {

// Source blocks smaller than this are not read one by one.
constexpr std::uint64_t kMinPieceBytes = 16384;
// Part of a block goes slab by slab (one position along each reversed axis)
// straight into place where the rows that keep their order are at least this
// long; shorter rows cost more in calls and scattered writes than the copy
// through a buffer they save.
constexpr std::uint64_t kMinSlabRowBytes = 4096;

// Bytes of the rows of `box` after the last axis it reverses.
std::uint64_t kept_row_bytes(Region box, const storage::AxisFlags& reversed,
                             std::uint64_t itemsize) {
  std::uint64_t bytes = itemsize;
  for (std::size_t k = 0; k < box.size(); ++k)
    bytes = reversed[k] && box[k].len() > 1 ? itemsize : bytes * box[k].len();
  return bytes;
}

// Each slab of `piece` along the reversed axes, written by the source into
// its mirrored place (`at` is where the piece's last slab goes): a compressed
// source copies it once, out of its cached block.
void read_by_slabs(const ArrayStorageAny& source, const storage::AxisFlags& reversed, Region piece,
                   std::byte* at, std::span<const std::uint64_t> out_strides, ReadContext& ctx) {
  const std::size_t n = piece.size();
  const Dtype& dtype = source.dtype();
  DimDyn zeros, counts;
  zeros.resize(n);
  for (std::size_t k = 0; k < n; ++k)
    counts.push_back(reversed[k] ? piece[k].len() : 1);
  std::optional<codec::TmpBuf> scratch;
  NdIter it(zeros.span(), counts.span());
  while (it.next()) {
    RegionVec slab(piece);
    std::byte* dst = at;
    for (std::size_t k = 0; k < n; ++k) {
      if (!reversed[k]) continue;
      const std::uint64_t i = it.index()[k];
      slab[k] = {piece[k].start + i, piece[k].start + i + 1};
      dst += (counts[k] - 1 - i) * out_strides[k];
    }
    if (source.read_data_strided(slab.span(), dst, out_strides, ctx)) continue;
    const DimDyn extents = region_extents(slab.span());
    if (!scratch) scratch.emplace(ctx.pool().get(0, dtype.alignment()));
    scratch->resize(storage::region_nitems(slab.span()) * dtype.itemsize());
    source.read_data(slab.span(), scratch->span(), ctx);
    const DimDyn strides = storage::contiguous_strides(extents.span(), dtype.itemsize());
    nd_copy(scratch->data(), dst, extents.span(), strides.span(), out_strides, dtype.itemsize());
  }
}

}  // namespace

void Flip::read_data(Region region, std::span<std::byte> out, ReadContext& ctx) const {
  const Dtype& dtype = source_.dtype();
  if (storage::check_read_request(region, shape_.span(), dtype, out) == 0) return;
  const DimDyn strides =
      storage::contiguous_strides(region_extents(region).span(), dtype.itemsize());
  read_mirrored(region, out.data(), strides.span(), ctx);
}

bool Flip::read_data_strided(Region region, std::byte* out,
                             std::span<const std::uint64_t> out_strides, ReadContext& ctx) const {
  const std::size_t n = region.size();
  if (n == 0 || out_strides[n - 1] != source_.dtype().itemsize()) return false;
  if (storage::region_nitems(region) > 0) read_mirrored(region, out, out_strides, ctx);
  return true;
}

// The source is read a block at a time into a buffer (a whole block decodes
// straight into it), and each piece is copied back to front into its place
// while it is still in cache; parts of blocks whose rows keep their order go
// slab by slab straight into place instead.
bool Flip::read_in_one_pass(Region region, std::span<std::byte> out, ReadContext& ctx) const {
  // A chunked walk cuts the view into cells that need not meet the source's
  // blocks once mirrored, and each block cut by two cells would be decoded
  // again where the cache has let it go.
  if (source_.as_compact() == nullptr || storage::region_nitems(region) == 0) return false;
  const DimDyn strides =
      storage::contiguous_strides(region_extents(region).span(), source_.dtype().itemsize());
  read_mirrored(region, out.data(), strides.span(), ctx);
  return true;
}

void Flip::read_mirrored(Region region, std::byte* out, std::span<const std::uint64_t> out_strides,
                         ReadContext& ctx) const {
  const std::size_t n = region.size();
  const Dtype& dtype = source_.dtype();
  const std::uint64_t itemsize = dtype.itemsize();
  RegionVec src(region);
  for (auto a : axes_)
    src[a] = {shape_[a] - region[a].end, shape_[a] - region[a].start};
  // Cells of the source's blocks; one cell of the whole box where blocks are
  // too small to be read one by one.
  DimDyn block;
  for (const std::uint32_t b : source_.block_shape())
    block.push_back(std::max<std::uint32_t>(b, 1));
  const std::optional<std::uint64_t> block_items = try_product(block.span());
  const std::optional<std::uint64_t> block_bytes =
      block_items ? checked_mul(*block_items, itemsize) : std::nullopt;
  const bool whole = block_bytes && *block_bytes < kMinPieceBytes;
  DimDyn zeros, cell, origin, counts;
  zeros.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    cell.push_back(whole ? src[k].len() : block[k]);
    origin.push_back(whole ? src[k].start : src[k].start - src[k].start % block[k]);
    const std::uint64_t span = src[k].end - origin[k];
    counts.push_back(span / cell[k] + (span % cell[k] != 0));
  }
  codec::TmpBuf scratch = ctx.pool().get(0, dtype.alignment());
  NdIter it(zeros.span(), counts.span());
  while (it.next()) {
    check_interrupt();
    RegionVec piece;
    std::byte* at = out;
    bool whole_block = true;
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint64_t start = origin[k] + it.index()[k] * cell[k];
      const std::uint64_t lo = std::max(src[k].start, start);
      const std::uint64_t hi = src[k].end - start <= cell[k] ? src[k].end : start + cell[k];
      piece.push_back({lo, hi});
      at += (reversed_[k] ? src[k].end - hi : lo - src[k].start) * out_strides[k];
      whole_block = whole_block && lo == start && (hi - lo == cell[k] || hi == shape_[k]);
    }
    // A whole block decodes straight into the buffer; part of one would be
    // copied into it out of the cached block first.
    if (!whole && !whole_block &&
        kept_row_bytes(piece.span(), reversed_, itemsize) >= kMinSlabRowBytes) {
      read_by_slabs(source_, reversed_, piece.span(), at, out_strides, ctx);
      continue;
    }
    const DimDyn extents = region_extents(piece.span());
    scratch.resize(storage::region_nitems(piece.span()) * itemsize);
    source_.read_data(piece.span(), scratch.span(), ctx);
    const DimDyn strides = storage::contiguous_strides(extents.span(), itemsize);
    nd_copy_reversed(scratch.data(), at, extents.span(), strides.span(), out_strides,
                     reversed_.span(), itemsize);
  }
}

bool Flip::map_down(const storage::MappedBox& box, std::vector<storage::MappedBox>& out) const {
  storage::MappedBox* passed = storage::pass_on(box, source_, out);
  if (passed == nullptr) return false;
  storage::MappedBox& down = *passed;
  for (const std::size_t k : axes_)
    down.start[k] = static_cast<std::int64_t>(shape_[k]) - 1 - box.start[k];
  for (storage::MappedLoop& loop : down.loops)
    if (loop.axis >= 0 && reversed_[loop.axis]) loop.step = -loop.step;
  down.remapped = down.remapped || !axes_.empty();
  return true;
}

}  // namespace nuv::ops::shape_ops
