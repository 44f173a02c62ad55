// A shared, type-erased storage node with its shape, dtype and layout cached.
#pragma once

#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nuv/storage/core.hpp"
#include "nuv/util/stack_guard.hpp"

namespace nuv::storage {

class ArrayStorageAny final : public ArrayStorage {
 public:
  explicit ArrayStorageAny(std::shared_ptr<const ArrayStorage> node);
  ArrayStorageAny(const ArrayStorageAny&) = default;
  ArrayStorageAny(ArrayStorageAny&&) = default;
  ArrayStorageAny& operator=(const ArrayStorageAny&) = default;
  ArrayStorageAny& operator=(ArrayStorageAny&&) = default;
  // The last holder releases the node without a native frame per level below
  // it, so that a chain of any length goes without overflowing the stack. A
  // node others still hold only loses a count; two threads dropping the last
  // two holders at once may each see the other's, and the node then goes
  // through one nested release: one level more, not one per level.
  ~ArrayStorageAny() override {
    if (node_ && node_.use_count() == 1) release_last(std::move(node_));
  }

  // Every read of a tree passes here once per level, so this is where a deep
  // tree moves on to fresh stack. A planned chunked read may have re-blocked
  // this node into a stage, and any read in a job may find it kept whole. A
  // chain of element-wise nodes is read as a loop.
  void read_data(Region region, std::span<std::byte> out, ReadContext& ctx) const override {
    with_stack_room([&] {
      if (read_handed(region, out.data(), {}, ctx)) return;
      if (ctx.repeated_reads != nullptr && read_repeated(region, out, ctx)) return;
      if (const ArrayStorageAny* staged = ctx.staged_for(*this)) {
        staged->read_data(region, out, ctx);
      } else if (node_->chain_operand() != nullptr) {
        read_chain(region, out, ctx);
      } else {
        node_->read_data(region, out, ctx);
      }
    });
  }
  bool read_data_strided(Region region, std::byte* out, std::span<const std::uint64_t> out_strides,
                         ReadContext& ctx) const override {
    return with_stack_room([&] {
      if (read_handed(region, out, out_strides, ctx)) return true;
      if (const ArrayStorageAny* staged = ctx.staged_for(*this))
        return staged->read_data_strided(region, out, out_strides, ctx);
      return node_->read_data_strided(region, out, out_strides, ctx);
    });
  }
  const std::byte* held_in_memory(Region region, ReadContext& ctx) const override {
    return node_->held_in_memory(region, ctx);
  }
  bool read_in_one_pass(Region region, std::span<std::byte> out, ReadContext& ctx) const override {
    return with_stack_room([&] { return node_->read_in_one_pass(region, out, ctx); });
  }
  std::span<const std::uint64_t> shape() const override { return shape_.span(); }
  const Dtype& dtype() const override { return dtype_; }
  ArraySpec spec() const override { return {codec_spec_, &layout_}; }
  const ArrayBlockTableStorageBase* as_compact() const override { return node_->as_compact(); }
  const IndexMapped* as_index_mapped() const override { return node_->as_index_mapped(); }
  std::span<const std::byte> constant_item() const override { return node_->constant_item(); }
  std::optional<SourceCells> source_cells() const override { return node_->source_cells(); }
  const ArrayStorageAny* chain_operand() const override { return node_->chain_operand(); }
  bool computes_in_pieces() const override { return node_->computes_in_pieces(); }
  std::unique_ptr<ItemStream> stream_items(Region region, ReadContext& ctx) const override {
    std::unique_ptr<ItemStream> stream;
    with_stack_room([&] { stream = open_stream(region, ctx); });
    return stream;
  }
  const ArrayStorageAny* passes_reads_to() const override { return node_->passes_reads_to(); }
  const ArrayStorageAny* reshaped_source() const override { return node_->reshaped_source(); }
  bool elementwise() const override { return node_->elementwise(); }
  std::vector<const ArrayStorageAny*> operands() const override { return node_->operands(); }
  std::shared_ptr<const ArrayStorage> with_operands(
      std::span<const ArrayStorageAny> operands) const override {
    return node_->with_operands(operands);
  }
  std::optional<std::vector<ArrayStorageAny>> pulled_back(
      const ArrayStorageAny& over) const override {
    return node_->pulled_back(over);
  }
  AxisFlags repeated_axes() const override { return node_->repeated_axes(); }

  std::size_t ndim() const { return shape_.size(); }
  const DimDyn& dim() const { return shape_; }
  const BlockShape& block_shape() const { return layout_.block_shape; }
  const CodecSpec& codec_spec() const { return *codec_spec_; }
  const std::shared_ptr<const ArrayStorage>& node() const { return node_; }

 private:
  static void release_last(std::shared_ptr<const ArrayStorage> node) noexcept;
  // Reads this element-wise node and the chain of such nodes below it from
  // the bottom up: each level's values go to the level above as its chain
  // operand's, so the chain holds two buffers of the region whatever its
  // length, and no native frame per level. A view between two levels that
  // reads one box of the level below as large as its own region (a flip, a
  // slice, a roll within the box) is a level too: the level below computes
  // that box and the view reads its values out of it.
  void read_chain(Region region, std::span<std::byte> out, ReadContext& ctx) const;
  // The items of `region` as a stream where this node's read would take its
  // own values (nothing handed, shared or staged) and it lies in a tree that
  // streams whole (streams_whole), or is an operand of a node that does.
  std::unique_ptr<ItemStream> open_stream(Region region, ReadContext& ctx) const;
  // A read inside a box of values a chain read handed to the view above
  // (ReadContext::handed_boxes) or shared (ReadContext::shared_box) copies
  // them out (row-major where `out_strides` is empty); false, having done
  // nothing, for any other.
  bool read_handed(Region region, std::byte* out, std::span<const std::uint64_t> out_strides,
                   ReadContext& ctx) const;
  // Within a chain read, a compressed leaf's region read before is copied
  // out of what the read kept (ReadContext::repeated_reads); false, having
  // noted the region, for one read the first time.
  bool read_repeated(Region region, std::span<std::byte> out, ReadContext& ctx) const;

  Dtype dtype_;
  std::shared_ptr<const ArrayStorage> node_;
  DimDyn shape_;
  BlockLayout layout_;
  const CodecSpec* codec_spec_;  // owned by the node, which node_ keeps alive
};

template <class Node>
struct MakeAny {
  template <class... Args>
  ArrayStorageAny operator()(Args&&... args) const {
    return ArrayStorageAny(std::make_shared<const Node>(std::forward<Args>(args)...));
  }
};
// Builds a node in a shared allocation and wraps it. A variable, not a
// function, so that argument-dependent lookup never brings std::make_any into
// calls with std arguments.
template <class Node>
inline constexpr MakeAny<Node> make_any{};

// Trees past this many nodes are not followed by the questions asked of a
// node's tree as a whole, so that asking costs little at any depth.
inline constexpr std::size_t kMostFollowedNodes = 256;

// Takes the items of `pending` (nodes, or what a walk notes of each) one by
// one, the last first, without recursion, for trees of any depth: `visit(item,
// pending)` adds what to follow below it and returns false to end the walk.
// False where the walk was ended or `most` items did not see its end.
template <class Item, class Visit>
bool walk_down(std::vector<Item> pending, std::size_t most, Visit&& visit) {
  for (std::size_t seen = 0; !pending.empty(); ++seen) {
    if (seen == most) return false;
    Item item = std::move(pending.back());
    pending.pop_back();
    if (!visit(item, pending)) return false;
  }
  return true;
}

// The compressed leaves whose blocks `node` reads in place: it stands on them
// through element-wise operations and constants only (`beside_repeats`: and
// operands that repeat along an axis, a broadcast, which are not followed;
// `through_views`: and views that pass positions down, which are). None
// where anything else stands below, or where the tree is too large to follow
// cheaply.
std::optional<std::vector<const ArrayStorageAny*>> leaves_read_in_place(const ArrayStorageAny& node,
                                                                        bool beside_repeats = false,
                                                                        bool through_views = false);

// Whether `node` reads a reshape's source through element-wise operations and
// views that only move indices: its reads are runs of that source, as long as
// the read is whole along the reshape's trailing axes. Only the nodes within
// a few steps of `node` are followed.
bool reads_through_reshape(const ArrayStorageAny& node);

// Whether reading `node` decodes no block, in any walk: it stands on arrays
// in memory and constants alone, through views and element-wise nodes. Each
// node is followed once for all the nodes asked with one `known` (a read asks
// at every node of a chain). A node freed while the answers are kept leaves
// its address to another: the answer holds on to the node it was found for.
struct KnownStand {
  std::weak_ptr<const ArrayStorage> node;
  bool on_memory;
};
using KnownStands = std::unordered_map<const ArrayStorage*, KnownStand>;
bool stands_on_memory(const ArrayStorageAny& node, KnownStands& known);
inline bool stands_on_memory(const ArrayStorageAny& node) {
  KnownStands known;
  return stands_on_memory(node, known);
}

}  // namespace nuv::storage
