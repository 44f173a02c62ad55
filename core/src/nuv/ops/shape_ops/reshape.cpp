// Reshape: layout derivation by stride pairing, and the plain read of runs of
// the source. A planned read walks the source in its own block order instead.
#include "nuv/ops/shape_ops/reshape.hpp"

#include <cstdlib>

#include "nuv/shape/iter/nd.hpp"
#include "nuv/storage/index_map.hpp"
#include "nuv/util/checked.hpp"

namespace nuv::ops::shape_ops {

Reshape::Reshape(ArrayStorageAny source, std::span<const std::uint64_t> new_shape)
    : ShapeView(std::move(source)) {
  check_ndim(new_shape.size());
  const auto old_shape = source_.shape();
  const auto old_count = try_product(old_shape);
  if (!old_count) {
    raise(ErrorKind::InvalidShapeOperation,
          "cannot reshape array of shape {}: its element count exceeds u64", shape_text(old_shape));
  }
  const auto new_count = try_product(new_shape);
  if (!new_count || *new_count != *old_count) {
    raise(ErrorKind::InvalidShapeOperation, "cannot reshape array of shape {} into shape {}",
          shape_text(old_shape), shape_text(new_shape));
  }
  const BlockLayout& src = *source_.spec().layout;
  const DimDyn old_strides = element_strides(old_shape);
  const DimDyn new_strides = element_strides(new_shape);
  shape_ = DimDyn(new_shape);
  layout_ = {};
  std::size_t cursor = 0;
  for (std::size_t j = 0; j < new_shape.size(); ++j) {
    std::size_t k = cursor;
    while (k < old_shape.size() && old_strides[k] != new_strides[j])
      ++k;
    cursor = k;  // not advanced past k: a following length-1 axis pairs with it too
    if (k < old_shape.size()) {
      layout_.block_shape.push_back(
          std::max<std::uint32_t>(1, std::min(saturate_u32(new_shape[j]), src.block_shape[k])));
      BlockShapeTag tag = src.block_shape_tag[k];
      if (tag == BlockShapeTag::Fixed && old_shape[k] != new_shape[j]) {
        tag = BlockShapeTag::MultipleOf;
      }
      layout_.block_shape_tag.push_back(tag);
    } else {
      layout_.block_shape.push_back(1);
      layout_.block_shape_tag.push_back(BlockShapeTag::Any);
    }
  }
}

void Reshape::read_data(Region region, std::span<std::byte> out, ReadContext& ctx) const {
  const std::uint64_t itemsize = source_.dtype().itemsize();
  if (storage::check_read_request(region, shape_.span(), source_.dtype(), out) == 0) return;
  if (shape_.empty() || source_.ndim() == 0) {
    // One element on either side.
    source_.read_data(storage::full_region(source_.shape()).span(), out, ctx);
    return;
  }
  // The region's rows from the first axis after which every axis is whole
  // are runs of consecutive elements, each a few row-major boxes of the source.
  std::size_t m = shape_.size() - 1;
  std::uint64_t run = region[m].len();
  while (m > 0 && region[m] == IndexRange{0, shape_[m]}) {
    --m;
    run *= region[m].len();
  }
  const DimDyn strides = element_strides(shape_.span());
  DimDyn begin, end;
  for (std::size_t j = 0; j < m; ++j) {
    begin.push_back(region[j].start);
    end.push_back(region[j].end);
  }
  std::byte* dst = out.data();
  NdIter rows(begin.span(), end.span());
  while (rows.next()) {
    std::uint64_t first = region[m].start * strides[m];
    for (std::size_t j = 0; j < m; ++j)
      first += rows.index()[j] * strides[j];
    for_each_linear_box(source_.shape(), first, run, [&](Region box, std::uint64_t at) {
      const std::uint64_t bytes = storage::region_nitems(box) * itemsize;
      source_.read_data(box, {dst + (at - first) * itemsize, bytes}, ctx);
    });
    dst += run * itemsize;
  }
}

std::optional<storage::SourceCells> Reshape::source_cells() const {
  const auto old_shape = source_.shape();
  if (source_.as_compact() == nullptr || shape_.empty() || old_shape.empty()) return std::nullopt;
  // Items in one row of source blocks, and in one row of this shape.
  std::uint64_t block_row = std::max<std::uint32_t>(source_.block_shape()[0], 1);
  std::uint64_t row = 1;
  for (std::size_t k = 1; k < old_shape.size(); ++k)
    block_row = checked_mul(block_row, old_shape[k]).value_or(UINT64_MAX);
  for (std::size_t k = 1; k < shape_.size(); ++k)
    row = checked_mul(row, shape_[k]).value_or(UINT64_MAX);
  if (row == 0) return std::nullopt;
  DimDyn cells = shape_;
  cells[0] =
      std::clamp<std::uint64_t>(ceil_div(block_row, row), 1, std::max<std::uint64_t>(shape_[0], 1));
  // A read that cuts rows short goes through the source one row at a time.
  return storage::SourceCells{cells, true};
}

bool Reshape::map_down(const storage::MappedBox& box, std::vector<storage::MappedBox>& out) const {
  const auto old_shape = source_.shape();
  if (shape_.empty() || old_shape.empty() || !storage::mappable(source_)) return false;
  const DimDyn new_strides = element_strides(shape_.span());
  const DimDyn old_strides = element_strides(old_shape);
  const std::size_t n = old_shape.size();
  // Boxes whose loops each stay on one source axis without carrying into the
  // next pass down as they are; a loop that carries is cut where it wraps, or
  // split in two where it spans whole rows.
  constexpr std::size_t kMostPieces = 64;
  std::vector<storage::MappedBox> pending{box}, done;
  while (!pending.empty()) {
    storage::MappedBox view = std::move(pending.back());
    pending.pop_back();
    if (pending.size() + done.size() >= kMostPieces) return false;
    std::int64_t linear = 0;
    for (std::size_t a = 0; a < shape_.size(); ++a)
      linear += view.start[a] * static_cast<std::int64_t>(new_strides[a]);
    storage::MappedBox down = view;
    down.node = &source_;
    down.remapped = true;
    down.start.clear();
    for (std::size_t k = 0; k < n; ++k) {
      down.start.push_back(linear / static_cast<std::int64_t>(old_strides[k]) %
                           static_cast<std::int64_t>(old_shape[k]));
    }
    storage::SignedDim low = down.start, high = down.start;
    for (storage::MappedLoop& loop : down.loops) {
      if (loop.axis < 0) continue;
      const std::int64_t d = loop.step * static_cast<std::int64_t>(new_strides[loop.axis]);
      std::size_t k = 0;
      while (static_cast<std::uint64_t>(std::abs(d)) % old_strides[k] != 0)
        ++k;  // the last stride is 1
      loop.axis = static_cast<std::int8_t>(k);
      loop.step = d / static_cast<std::int64_t>(old_strides[k]);
      const std::int64_t span = loop.step * static_cast<std::int64_t>(loop.extent - 1);
      low[k] += std::min<std::int64_t>(span, 0);
      high[k] += std::max<std::int64_t>(span, 0);
    }
    std::optional<std::size_t> carries;
    for (std::size_t l = 0; l < down.loops.size() && !carries; ++l) {
      const int k = down.loops[l].axis;
      if (k >= 0 && (low[k] < 0 || high[k] >= static_cast<std::int64_t>(old_shape[k]))) carries = l;
    }
    if (!carries) {
      done.push_back(std::move(down));
      continue;
    }
    // The loop that carries is the one with the longest step along its axis:
    // a reshape that splits an axis between its merged rows and its trailing
    // axes steps over several positions, the trailing loops filling those in
    // between; each source row then holds `per_row` of its steps.
    const int k = down.loops[*carries].axis;
    const storage::LoopIndices moving = storage::moving_loops(down, static_cast<std::size_t>(k));
    if (moving.empty()) return false;
    std::size_t l = moving[0];
    std::int64_t inside = 0;  // the other loops' span along the axis
    for (const auto m : moving)
      if (down.loops[m].step > down.loops[l].step) l = m;
    for (const auto m : moving) {
      const storage::MappedLoop& other = down.loops[m];
      if (m == l) continue;
      if (other.step < 0) return false;
      inside += other.step * static_cast<std::int64_t>(other.extent - 1);
    }
    const storage::MappedLoop& loop = down.loops[l];
    if (loop.step < 1 || inside >= loop.step) return false;
    const auto step = static_cast<std::uint64_t>(loop.step);
    const std::uint64_t row = old_shape[k], at = static_cast<std::uint64_t>(down.start[k]);
    const std::uint64_t extent = loop.extent;
    if (moving.size() > 1 && (row % step != 0 || at % step != 0)) return false;
    if (at != 0) {
      // Up to the end of the row, then from the start of the next.
      const std::uint64_t head = ceil_div(row - at, step);
      pending.push_back(storage::cut_loop(view, l, 0, head));
      pending.push_back(storage::cut_loop(view, l, head, extent - head));
      continue;
    }
    if (row % step != 0) return false;
    const std::uint64_t per_row = row / step;
    if (extent % per_row != 0) {
      const std::uint64_t whole = extent - extent % per_row;
      pending.push_back(storage::cut_loop(view, l, 0, whole));
      pending.push_back(storage::cut_loop(view, l, whole, extent - whole));
    } else {
      if (view.loops.size() == storage::kMaxMappedLoops) return false;
      storage::MappedLoop inner = view.loops[l];
      inner.extent = per_row;
      storage::MappedLoop& outer = view.loops[l];
      outer.extent = extent / per_row;
      outer.top_step *= per_row;
      outer.step *= static_cast<std::int64_t>(per_row);
      view.loops.push_back(inner);
      pending.push_back(std::move(view));
    }
  }
  for (storage::MappedBox& d : done)
    out.push_back(std::move(d));
  return true;
}

}  // namespace nuv::ops::shape_ops
