// The read protocol every storage node implements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nuv/dtype.hpp"
#include "nuv/shape/dimension.hpp"
#include "nuv/storage/params.hpp"
#include "nuv/storage/read_context.hpp"

namespace nuv::storage {

// Half-open range of positions along one axis.
struct IndexRange {
  std::uint64_t start;
  std::uint64_t end;
  std::uint64_t len() const { return end - start; }
  friend bool operator==(IndexRange, IndexRange) = default;
};

using Region = std::span<const IndexRange>;
using RegionVec = ArrayVec<IndexRange, NDIM_MAX>;
// One flag per axis.
using AxisFlags = ArrayVec<bool, NDIM_MAX>;

std::string range_text(IndexRange range);  // "2..5"
std::string region_text(Region region);    // "[0..2, 0..3]"
// Product of the range lengths (1 for an empty region); contract: the region
// has been checked against a shape, so the product fits.
std::uint64_t region_nitems(Region region);
// end - start per axis.
DimDyn region_extents(Region region);
// The starts, and the ends, of the ranges.
DimDyn region_starts(Region region);
DimDyn region_ends(Region region);
// Bytes of the region's items: 0 when a range is empty, nothing when a range
// runs backwards or the count passes 64 bits.
std::optional<std::uint64_t> region_bytes(Region region, std::uint64_t itemsize);
RegionVec full_region(std::span<const std::uint64_t> shape);

class ArrayBlockTableStorageBase;
class ArrayStorageAny;
class IndexMapped;

// See ArrayStorage::source_cells.
struct SourceCells {
  DimDyn extents;
  // A read of part of a cell costs about as much as the whole cell (the
  // source is read run by run), so a reader cutting across cells is better
  // served from a re-blocked copy than by keeping the source's blocks.
  bool slow_across = false;
};

// The items of a region of an element-wise node, computed a piece at a time
// as a reader takes them, so that the values between the steps of a tree stay
// in the processor's caches rather than pass through memory a step at a time.
class ItemStream {
 public:
  virtual ~ItemStream() = default;
  // The next `count` items, row-major (at most kStreamPieceItems).
  virtual void fill(std::byte* out, std::uint64_t count) = 0;
};

class ArrayStorage {
 public:
  virtual ~ArrayStorage() = default;

  // Fills `out` with the region's elements, row-major. Every node rejects a bad
  // region or buffer before it writes anything (check_read_request).
  virtual void read_data(Region region, std::span<std::byte> out, ReadContext& ctx) const = 0;
  virtual std::span<const std::uint64_t> shape() const = 0;
  virtual const Dtype& dtype() const = 0;
  virtual ArraySpec spec() const = 0;
  // Writes the region's elements at `out` with the given byte strides (one per
  // axis) where the node can without a buffer of its own, saving a layout
  // change its caller would otherwise make; returns false, having done
  // nothing, where it cannot. Contract: the region is checked against the
  // shape and every byte addressed lies in the caller's buffer.
  virtual bool read_data_strided(Region /*region*/, std::byte* /*out*/,
                                 std::span<const std::uint64_t> /*out_strides*/,
                                 ReadContext& /*ctx*/) const {
    return false;
  }
  // Where the running job holds the node's values in memory already (a
  // reduction's output kept whole), as a read of `region` would compute
  // them: the first byte of all of them, row-major; null elsewhere.
  virtual const std::byte* held_in_memory(Region /*region*/, ReadContext& /*ctx*/) const {
    return nullptr;
  }
  // Fills `out` with a region larger than one read, row-major, in one pass
  // where the node reads best that way (a reduction folding its sources in
  // their own block order straight into the caller's output, which a read
  // in parts would fold into a band of its own and copy out), within the
  // read's memory budget beyond `out`; returns false, having done nothing,
  // elsewhere. Contract: the request passed check_read_request.
  virtual bool read_in_one_pass(Region /*region*/, std::span<std::byte> /*out*/,
                                ReadContext& /*ctx*/) const {
    return false;
  }
  // The compressed storage behind the node, if it is one.
  virtual const ArrayBlockTableStorageBase* as_compact() const { return nullptr; }
  // The view behind the node, if it passes positions down (index_map.hpp):
  // asked at every node of every read, where a cross-cast would cost a walk
  // of the class graph.
  virtual const IndexMapped* as_index_mapped() const { return nullptr; }
  // The one item every element holds, for a constant node; empty otherwise.
  virtual std::span<const std::byte> constant_item() const { return {}; }
  // For a node that reorders a compressed source (a transpose, a reshape):
  // cells of its own shape, a grid from the origin, that read the source
  // block by block when taken one after another row-major. A chunked reader
  // whose chunks cut across them plans its reads; nothing for other nodes.
  virtual std::optional<SourceCells> source_cells() const { return std::nullopt; }
  // For a node that shows its source's elements in their row-major order
  // under another shape (a reshape): that source; null otherwise.
  virtual const ArrayStorageAny* reshaped_source() const { return nullptr; }
  // Whether each item is computed from the items at the same position of the
  // node's operands alone, so that a region reads the same region of each.
  virtual bool elementwise() const { return false; }

  // For plans that rebuild a tree (read/compose): the nodes this one reads,
  // where it is a view passing positions down to them (index_mapped) or
  // computes each item from theirs at the same position alone; empty for
  // any other node, which a rebuild keeps as it is.
  virtual std::vector<const ArrayStorageAny*> operands() const { return {}; }
  // The same operation over `operands` in place of operands(): as many, each
  // of the dtype of the one it replaces, of shapes the operation takes; null
  // where the node cannot be rebuilt. Throws as the operation's constructor
  // does.
  virtual std::shared_ptr<const ArrayStorage> with_operands(
      std::span<const ArrayStorageAny> operands) const;
  // For a view that shows every position of its sources exactly once: the
  // nodes, one per operand and of its shape, that the view shows as `over`
  // (a node of the view's shape); nothing where the view repeats or leaves
  // out positions, and for any other node.
  virtual std::optional<std::vector<ArrayStorageAny>> pulled_back(
      const ArrayStorageAny& over) const;
  // Axes along which the node's values do not change (a broadcast's enlarged
  // axes): every item equals the one at its position with the index along
  // such an axis changed, so a reader may take one position of each and
  // repeat it. One flag per axis, or empty where no axis repeats.
  virtual AxisFlags repeated_axes() const { return {}; }
  // For an element-wise node whose read of a region starts with a typed read
  // (read_data_typed) of the same region of one operand, before anything
  // else is read but constants: that operand; null otherwise. A chain of such
  // nodes is read as a loop from its bottom up, each level over the values
  // of the one below, in two buffers whatever its length.
  virtual const ArrayStorageAny* chain_operand() const { return nullptr; }
  // Whether the node is element-wise and computes its items in any pieces,
  // none of them failing (an integer division may).
  virtual bool computes_in_pieces() const { return false; }
  // For such a node: the items of `region` as a stream, its operands read (or
  // streamed) before it returns, the first operand first; null where its
  // values are read otherwise (handed, shared, staged).
  virtual std::unique_ptr<ItemStream> stream_items(Region /*region*/, ReadContext& /*ctx*/) const {
    return nullptr;
  }
  // For a view that passes every read on unchanged to one node below it (a
  // broadcast to the source's own shape, an insertion of no axis): that
  // node, which a chain read looks through; null otherwise.
  virtual const ArrayStorageAny* passes_reads_to() const { return nullptr; }
  // For a node that reads a box of one node below it for every region of
  // its own (a reduction: its input, the kept axes' ranges with each reduced
  // axis whole): that node and the box a read of `region` reads; nothing for
  // other nodes. `reduced` marks the source's axes a region folds whole;
  // `state_bytes` is what a fold of an output item holds beside the item, at
  // most (a variance's moments, twice where bands of them fold in turn).
  struct Footprint {
    const ArrayStorageAny* source;
    RegionVec region;
    std::span<const bool> reduced = {};
    std::uint64_t state_bytes = 0;
  };
  virtual std::optional<Footprint> footprint(Region /*region*/) const { return std::nullopt; }
};

// The region half of the read-request checks: rank, then per axis start <= end
// and end within the extent.
void check_region(Region region, std::span<const std::uint64_t> shape);
// The read-request checks, in order: rank, per-axis start/end/bounds, buffer
// size, buffer alignment. Returns the region's item count.
std::uint64_t check_read_request(Region region, std::span<const std::uint64_t> shape,
                                 const Dtype& dtype, std::span<const std::byte> out);
// The element-wise variant: buffer size against nitems, then alignment.
void check_elementwise_buffer(std::uint64_t nitems, const Dtype& dtype,
                              std::span<const std::byte> out);

// Row-major byte strides of a contiguous box with the given extents.
DimDyn contiguous_strides(std::span<const std::uint64_t> extents, std::uint64_t itemsize);

// Copies `region` out of the rows [first_row, ...) of values of `shape` held
// row-major at `rows`, to `out` at `out_strides`.
void copy_region(const std::byte* rows, std::span<const std::uint64_t> shape,
                 std::uint64_t itemsize, Region region, std::byte* out,
                 std::span<const std::uint64_t> out_strides, std::uint64_t first_row = 0);

}  // namespace nuv::storage
