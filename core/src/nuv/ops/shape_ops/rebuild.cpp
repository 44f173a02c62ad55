// Shape views rebuilt over other sources, and nodes pulled back through the
// views that show each source position exactly once, for plans that move a
// view above the element-wise nodes over it (read/compose).
#include "nuv/ops/shape_ops/broadcast.hpp"
#include "nuv/ops/shape_ops/concatenate.hpp"
#include "nuv/ops/shape_ops/flip.hpp"
#include "nuv/ops/shape_ops/insert_axis.hpp"
#include "nuv/ops/shape_ops/permute_axes.hpp"
#include "nuv/ops/shape_ops/remove_axis.hpp"
#include "nuv/ops/shape_ops/repeat.hpp"
#include "nuv/ops/shape_ops/reshape.hpp"
#include "nuv/ops/shape_ops/roll.hpp"
#include "nuv/ops/shape_ops/slice.hpp"
#include "nuv/ops/shape_ops/stack.hpp"
#include "nuv/ops/shape_ops/tile.hpp"

namespace nuv::ops::shape_ops {

namespace {

using Rebuilt = std::shared_ptr<const storage::ArrayStorage>;
using Pulled = std::optional<std::vector<ArrayStorageAny>>;

// Gives each shape view two ways to be moved in a plan. with_operands builds the same kind of view
// over new operands, recovering the constructor arguments from the fields the view stored.
// pulled_back takes an array of the view's own shape and applies the inverse view, returning one
// array per operand in operand order. Putting the view over those results shows `over` again. The
// helpers translate stored axis maps into the axis lists, gaps and cuts that the constructors
// expect.
DimDyn widened(const AxisMap& axes) {
  DimDyn out;
  for (auto a : axes)
    out.push_back(a);
  return out;
}

// The axes of a node of `ndim` axes that `axis_map` (ascending) does not name.
DimDyn axes_besides(const AxisMap& axis_map, std::size_t ndim) {
  DimDyn axes;
  std::size_t kept = 0;
  // One pass suffices because axis_map ascends: with {0, 2} and ndim 4 it skips 0 and 2 and
  // collects 1 and 3.
  for (std::size_t o = 0; o < ndim; ++o) {
    if (kept < axis_map.size() && axis_map[kept] == o) {
      ++kept;
    } else {
      axes.push_back(o);
    }
  }
  return axes;
}

// The gaps that insert those axes into a node of the axes `axis_map` names:
// the j-th inserted axis (ascending) lands at its gap plus j.
DimDyn gaps_besides(const AxisMap& axis_map, std::size_t ndim) {
  DimDyn gaps = axes_besides(axis_map, ndim);
  // Continuing that example, axes {1, 3} become gaps {1, 2}: the second insertion counts the kept
  // axes before it, not the axis inserted earlier.
  for (std::size_t j = 0; j < gaps.size(); ++j)
    gaps[j] -= j;
  return gaps;
}

// The pointers refer to elements of the vector passed in, so they hold only while that vector
// lives and is not resized.
std::vector<const ArrayStorageAny*> addresses(const std::vector<ArrayStorageAny>& arrays) {
  std::vector<const ArrayStorageAny*> all;
  for (const ArrayStorageAny& a : arrays)
    all.push_back(&a);
  return all;
}

std::vector<ArrayStorageAny> owned(std::span<const ArrayStorageAny> arrays) {
  return {arrays.begin(), arrays.end()};
}

// `over` cut to [start, end) along `axis`.
ArrayStorageAny cut_along(const ArrayStorageAny& over, std::size_t axis, std::uint64_t start,
                          std::uint64_t end) {
  SliceSpec spec;
  spec.resize(over.ndim());
  // Only `axis` gets an explicit range; the rest of the spec keeps its default entries.
  spec[axis] = {static_cast<std::int64_t>(start), static_cast<std::int64_t>(end), 1};
  return storage::make_any<Slice>(over, spec.span());
}

}  // namespace

// The operand must hold as many elements as shape_, or the Reshape constructor raises.
Rebuilt Reshape::with_operands(std::span<const ArrayStorageAny> operands) const {
  return std::make_shared<const Reshape>(operands[0], shape_.span());
}
// A reshape keeps row-major element order, so reshaping to the source's shape undoes it.
Pulled Reshape::pulled_back(const ArrayStorageAny& over) const {
  return std::vector{storage::make_any<Reshape>(over, source_.shape())};
}

Rebuilt Broadcast::with_operands(std::span<const ArrayStorageAny> operands) const {
  return std::make_shared<const Broadcast>(operands[0], shape_.span());
}

Rebuilt Tile::with_operands(std::span<const ArrayStorageAny> operands) const {
  return std::make_shared<const Tile>(operands[0], repeats_, axis_);
}

// Repeat has no pulled_back: one source element shows at repeats_ positions, and an array over the
// view may hold different values there.
Rebuilt Repeat::with_operands(std::span<const ArrayStorageAny> operands) const {
  return std::make_shared<const Repeat>(operands[0], repeats_, axis_);
}

Rebuilt Roll::with_operands(std::span<const ArrayStorageAny> operands) const {
  return std::make_shared<const Roll>(operands[0], static_cast<std::int64_t>(shift_), axis_);
}
Pulled Roll::pulled_back(const ArrayStorageAny& over) const {
  const std::uint64_t length = shape_[axis_];
  // Rolling by the rest of the length completes a full turn: length 10 and shift 3 give 7. Shift 0
  // stays 0 instead of becoming the whole length. The unsigned subtraction relies on shift_ not
  // exceeding the length.
  const std::uint64_t back = shift_ == 0 ? 0 : length - shift_;
  return std::vector{storage::make_any<Roll>(over, static_cast<std::int64_t>(back), axis_)};
}

Rebuilt Flip::with_operands(std::span<const ArrayStorageAny> operands) const {
  return std::make_shared<const Flip>(operands[0], widened(axes_).span());
}
// Reversing the same axes twice restores the order, so a flip is its own inverse.
Pulled Flip::pulled_back(const ArrayStorageAny& over) const {
  return std::vector{storage::make_any<Flip>(over, widened(axes_).span())};
}

Rebuilt Slice::with_operands(std::span<const ArrayStorageAny> operands) const {
  SliceSpec spec;
  // Passes the resolved start, end and step of each axis, so the operand needs the extents of the
  // source it replaces for the same positions to be selected.
  for (const DimSlice::Resolved& s : slices_) {
    spec.push_back({static_cast<std::int64_t>(s.start), static_cast<std::int64_t>(s.end),
                    static_cast<std::int64_t>(s.step)});
  }
  return std::make_shared<const Slice>(operands[0], spec.span());
}

Rebuilt PermuteAxes::with_operands(std::span<const ArrayStorageAny> operands) const {
  return std::make_shared<const PermuteAxes>(operands[0], widened(axes_).span());
}
// Axes {1, 2, 0} are undone by {2, 0, 1}; using axes_ here would be right only for permutations
// that are their own inverse.
Pulled PermuteAxes::pulled_back(const ArrayStorageAny& over) const {
  return std::vector{storage::make_any<PermuteAxes>(over, widened(inverse_axes_).span())};
}

Rebuilt InsertAxis::with_operands(std::span<const ArrayStorageAny> operands) const {
  return std::make_shared<const InsertAxis>(operands[0],
                                            gaps_besides(axis_map_, shape_.size()).span());
}
// `over` has the view's axes, so the ones axis_map_ does not name are the inserted ones, and
// removing them gives the source's shape.
Pulled InsertAxis::pulled_back(const ArrayStorageAny& over) const {
  return std::vector{
      storage::make_any<RemoveAxis>(over, axes_besides(axis_map_, shape_.size()).span())};
}

// Here axis_map_ names source axes, so the removed ones are found against source_.ndim();
// InsertAxis counts against its output axes instead.
Rebuilt RemoveAxis::with_operands(std::span<const ArrayStorageAny> operands) const {
  return std::make_shared<const RemoveAxis>(operands[0],
                                            axes_besides(axis_map_, source_.ndim()).span());
}
// Puts a length-1 axis back at each removed place, as gaps because the InsertAxis constructor
// takes those.
Pulled RemoveAxis::pulled_back(const ArrayStorageAny& over) const {
  return std::vector{
      storage::make_any<InsertAxis>(over, gaps_besides(axis_map_, source_.ndim()).span())};
}

std::vector<const ArrayStorageAny*> Stack::operands() const {
  return addresses(arrays_);
}
Rebuilt Stack::with_operands(std::span<const ArrayStorageAny> operands) const {
  return std::make_shared<const Stack>(owned(operands), axis_);
}
Pulled Stack::pulled_back(const ArrayStorageAny& over) const {
  std::vector<ArrayStorageAny> pulled;
  const std::uint64_t axis[] = {axis_};
  // Operand i is position i of the stacked axis. The cut [i, i + 1) leaves that axis with extent
  // 1, which RemoveAxis requires before it can drop it.
  for (std::uint64_t i = 0; i < arrays_.size(); ++i)
    pulled.push_back(storage::make_any<RemoveAxis>(cut_along(over, axis_, i, i + 1), axis));
  return pulled;
}

std::vector<const ArrayStorageAny*> Concatenate::operands() const {
  return addresses(arrays_);
}
Rebuilt Concatenate::with_operands(std::span<const ArrayStorageAny> operands) const {
  return std::make_shared<const Concatenate>(owned(operands), axis_);
}
Pulled Concatenate::pulled_back(const ArrayStorageAny& over) const {
  std::vector<ArrayStorageAny> pulled;
  std::uint64_t start = 0;
  // Each end is also the next operand's start: ends 2, 5, 9 give the cuts [0, 2), [2, 5) and [5,
  // 9).
  for (const std::uint64_t end : axis_ends_) {
    pulled.push_back(cut_along(over, axis_, start, end));
    start = end;
  }
  return pulled;
}

}  // namespace nuv::ops::shape_ops
