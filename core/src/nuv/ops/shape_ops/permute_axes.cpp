// PermuteAxes: permutation checks, and one read plus one transposing copy.
#include "nuv/ops/shape_ops/permute_axes.hpp"

#include "nuv/storage/index_map.hpp"

#include "nuv/shape/nd_copy.hpp"

namespace nuv::ops::shape_ops {

// Shows a source array with its axes reordered, without moving data until a read. The constructor
// checks the axes and derives shape, block layout and the inverse mapping, which rebuild.cpp uses
// to undo the view. Both read methods fold nested permutations into one axis map, turn the region
// and output strides into the source's axis order, and ask the source to write the transposed
// bytes itself. read_data also has a fallback for sources that decline: a contiguous scratch read,
// then a transposing copy. map_down applies the same axis map to a box of loops.
PermuteAxes::PermuteAxes(ArrayStorageAny source, std::span<const std::uint64_t> axes)
    : ShapeView(std::move(source)) {
  const std::size_t d = shape_.size();
  if (axes.size() != d) {
    raise(ErrorKind::InvalidShapeOperation, "axes length {} does not match array ndim {}",
          axes.size(), d);
  }
  ArrayVec<bool, NDIM_MAX> seen;
  seen.resize(d, false);
  for (auto v : axes) {
    if (v >= d) {
      raise(ErrorKind::InvalidShapeOperation, "axis {} out of bounds for array of ndim {}", v, d);
    }
    // With the length equal to d and each entry below d, the absence of repeats is what makes
    // `axes` a permutation, so the loop below fills every entry of inverse_axes_.
    if (seen[v]) {
      raise(ErrorKind::InvalidShapeOperation, "duplicate axis {} in axes {}", v, debug_list(axes));
    }
    seen[v] = true;
  }
  const BlockLayout& src = *source_.spec().layout;
  inverse_axes_.resize(d);
  // Axes {2, 0, 1} over shape 4x5x6 give shape 6x4x5 and inverse {1, 2, 0}. Extents come from
  // source_, because shape_ is being overwritten in the same loop.
  for (std::size_t i = 0; i < d; ++i) {
    const auto k = static_cast<std::size_t>(axes[i]);
    axes_.push_back(static_cast<std::uint8_t>(k));
    inverse_axes_[k] = static_cast<std::uint8_t>(i);
    shape_[i] = source_.shape()[k];
    layout_.block_shape[i] = src.block_shape[k];
    layout_.block_shape_tag[i] = src.block_shape_tag[k];
  }
  // Recorded only when the last axis moves and the source carries no stored shape of its own.
  // These extents stay in the source's axis order, unlike block_shape above.
  if (d > 0 && axes[d - 1] != d - 1 && src.stored_block_shape.empty())
    layout_.stored_block_shape = src.block_shape;
}

namespace {

// The first node below `view` that is no permutation, and which of its axes
// each axis of `view` shows: a chain of transposes is read as one, not one
// level after another (each level would try the levels below it again). A
// permutation a planned read reads through a stage ends the chain.
const ArrayStorageAny& composed_source(const PermuteAxes& view, AxisMap& axes, ReadContext& ctx) {
  storage::ReadJob* job = ctx.job();
  const bool planning = job != nullptr && job->planning();
  axes = view.axes();
  const ArrayStorageAny* source = &view.source();
  for (;;) {
    const auto* below = dynamic_cast<const PermuteAxes*>(source->node().get());
    if (below == nullptr || (planning && job->staged_for(*source) != nullptr)) return *source;
    // Source axes compose by lookup: {1, 2, 0} over a view with {2, 0, 1} becomes {0, 1, 2}, so
    // the two cancel.
    for (auto& k : axes)
      k = below->axes()[k];
    source = &below->source();
  }
}

// The source request of `region` (and its byte strides) through `axes`.
void source_request(const AxisMap& axes, Region region, std::span<const std::uint64_t> strides,
                    RegionVec& src, DimDyn& src_strides) {
  src.resize(axes.size());
  src_strides.resize(axes.size());
  for (std::size_t i = 0; i < axes.size(); ++i) {
    // For axes {1, 0} and output strides {24, 8}, the source gets strides {8, 24}: each source
    // axis steps through `out` as the output axis that shows it.
    src[axes[i]] = region[i];
    src_strides[axes[i]] = strides[i];
  }
}

}  // namespace

void PermuteAxes::read_data(Region region, std::span<std::byte> out, ReadContext& ctx) const {
  const Dtype& dtype = source_.dtype();
  const std::uint64_t itemsize = dtype.itemsize();
  storage::check_read_request(region, shape_.span(), dtype, out);
  const DimDyn extents = region_extents(region);
  const DimDyn out_strides = storage::contiguous_strides(extents.span(), itemsize);
  AxisMap axes;
  const ArrayStorageAny& source = composed_source(*this, axes, ctx);
  RegionVec src;
  DimDyn src_out_strides;
  source_request(axes, region, out_strides.span(), src, src_out_strides);
  bool identity = true;
  for (std::size_t i = 0; i < axes.size(); ++i)
    identity = identity && axes[i] == i;
  // Transposes that cancel leave the source's row-major order equal to the output's, so `out` can
  // be filled directly with no strides or scratch.
  if (identity) {
    source.read_data(src.span(), out, ctx);
    return;
  }
  // False means the source did not take the strided request; the path below then fills the whole
  // of `out`.
  if (source.read_data_strided(src.span(), out.data(), src_out_strides.span(), ctx)) return;
  codec::TmpBuf scratch = ctx.pool().get(out.size(), dtype.alignment());
  source.read_data(src.span(), scratch.span(), ctx);
  const DimDyn src_extents = region_extents(src.span());
  const DimDyn scratch_strides = storage::contiguous_strides(src_extents.span(), itemsize);
  DimDyn permuted;
  // Scratch strides are listed in output axis order, so nd_copy walks both buffers over the same
  // extents.
  for (auto k : axes)
    permuted.push_back(scratch_strides[k]);
  nd_copy(scratch.data(), out.data(), extents.span(), permuted.span(), out_strides.span(),
          itemsize);
}

bool PermuteAxes::read_data_strided(Region region, std::byte* out,
                                    std::span<const std::uint64_t> out_strides,
                                    ReadContext& ctx) const {
  // Source axis k is output axis inverse_axes_[k]: the source writes the
  // transposed layout itself.
  AxisMap axes;
  const ArrayStorageAny& source = composed_source(*this, axes, ctx);
  RegionVec src;
  DimDyn src_out_strides;
  source_request(axes, region, out_strides, src, src_out_strides);
  return source.read_data_strided(src.span(), out, src_out_strides.span(), ctx);
}

std::optional<storage::SourceCells> PermuteAxes::source_cells() const {
  if (source_.as_compact() == nullptr) return std::nullopt;
  DimDyn cells;
  // layout_ already holds the permuted block extents; raising zero to 1 keeps each cell non-empty.
  for (auto b : layout_.block_shape)
    cells.push_back(std::max<std::uint32_t>(b, 1));
  return storage::SourceCells{cells};
}

bool PermuteAxes::map_down(const storage::MappedBox& box,
                           std::vector<storage::MappedBox>& out) const {
  storage::MappedBox* passed = storage::pass_on(box, source_, out);
  if (passed == nullptr) return false;
  storage::MappedBox& down = *passed;
  // Reads from box.start, not down.start, since writing in place would overwrite entries still to
  // be moved.
  for (std::size_t j = 0; j < axes_.size(); ++j)
    down.start[axes_[j]] = box.start[j];
  // A negative axis marks a loop that moves along no axis of the view, so there is nothing to
  // translate.
  for (storage::MappedLoop& loop : down.loops)
    if (loop.axis >= 0) loop.axis = static_cast<std::int8_t>(axes_[loop.axis]);
  return true;
}

}  // namespace nuv::ops::shape_ops
