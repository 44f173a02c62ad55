// Wider random trees for the read-path tests, a family apart from
// random_tree (whose stream the golden runs keep): two leaves of one shape,
// each in blocks of its own (deep along the first axis, one row, larger than
// a read chunk, or any), under binning reshapes whose pairs are reduced
// together, and reductions over element-wise trees that take a nested
// reduction broadcast back or an array in memory. Values stay small integers
// wherever a fold's order could show.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "random_trees.hpp"

namespace nuv::test::trees {

enum class BlockForm { Deep, OneRow, PastReadChunk, Any };

inline const char* block_form_name(BlockForm form) {
  switch (form) {
    case BlockForm::Deep:
      return "deep";
    case BlockForm::OneRow:
      return "one row";
    case BlockForm::PastReadChunk:
      return "past a read chunk";
    default:
      return "any";
  }
}

inline std::string joined_text(std::span<const std::uint64_t> values, const char* between) {
  std::string text;
  for (std::size_t k = 0; k < values.size(); ++k)
    text += (k == 0 ? "" : between) + std::to_string(values[k]);
  return text;
}

inline std::string extents_text(std::span<const std::uint64_t> shape) {
  return joined_text(shape, "x");
}

// A leaf of `shape` [T, H, W] in blocks of `form`, and the text naming it.
inline Leaf make_formed_leaf(const U64s& shape, bool f64, BlockForm form, Rng& rng,
                             std::string& text) {
  const std::uint64_t t = shape[0], h = shape[1], w = shape[2];
  std::vector<std::uint64_t> block;
  std::uint64_t read_size = std::uint64_t{16} << rng.below(8);
  switch (form) {
    case BlockForm::Deep:
      // All of the first axis or most of it, a few items across.
      block = {t - rng.below(t / 4), 1 + rng.below(std::min<std::uint64_t>(h, 3)),
               1 + rng.below(std::min<std::uint64_t>(w, 6))};
      break;
    case BlockForm::OneRow:
      block = {1, h, w};
      break;
    case BlockForm::PastReadChunk:
      // At least 2x4x4 items of 4 bytes, read 16 to 64 bytes at a time.
      block = {2 + rng.below(t - 1), 4 + rng.below(h - 3), 4 + rng.below(w - 3)};
      read_size = std::uint64_t{16} << rng.below(3);
      break;
    default:
      for (auto e : shape)
        block.push_back(1 + rng.below(e));
  }
  text += std::string(block_form_name(form)) + " " + extents_text(block) + " read size " +
          std::to_string(read_size);
  const std::vector<std::uint32_t> block32(block.begin(), block.end());
  return make_leaf(shape, f64, block32, read_size, rng);
}

// A tree over per-leaf blocks, with how often its read may walk each leaf.
struct WideTree {
  Twin node;
  std::array<std::uint64_t, 2> passes{1, 0};
  std::string text;
  bool covered = true;  // see Tree::covered

  std::uint64_t decode_bound(const std::vector<Leaf>& leaves) const {
    double blocks = 0;
    for (std::size_t i = 0; i < leaves.size(); ++i)
      blocks += static_cast<double>(passes[i] * leaves[i].nblocks);
    return static_cast<std::uint64_t>(read::kMostDecodesPerBlock * blocks);
  }
};

// An array in memory of `like`'s shape and dtype, small integers.
inline ArrayStorageAny plain_like(const ArrayStorageAny& like, Rng& rng) {
  const std::vector<double> values = leaf_values(product(like.shape()), rng);
  const U64s shape = shape_of(like);
  if (like.dtype() == Dtype::scalar(DtypeScalarKind::F64)) return plain_from(values, shape);
  return plain_from(std::vector<std::int32_t>(values.begin(), values.end()), shape);
}

// [T, H, W] as [T, H/2, 2, W/2, 2], the pairs folded by `kind`.
inline ArrayStorageAny binned(const ArrayStorageAny& a, std::uint64_t kind) {
  const U64s s = shape_of(a);
  return reduced(storage::make_any<Reshape>(a, U64s{s[0], s[1] / 2, 2, s[2] / 2, 2}), kind, {2, 4});
}

// One to three element-wise steps over the tree (the first leaf, possibly
// under views): a constant, the other leaf, an array in memory, or the
// tree's own reduction along an axis broadcast back. `views` is applied to
// the other leaf alike; `repeats` is how often it shows a leaf position.
inline void elementwise_steps(WideTree& tree, const std::vector<Leaf>& leaves, Rng& rng,
                              const std::function<Twin(const Twin&)>& views, std::uint64_t repeats,
                              bool exact_nested) {
  const std::uint64_t steps = 1 + rng.below(3);
  for (std::uint64_t i = 0; i < steps; ++i) {
    const std::uint64_t op = rng.below(3);
    switch (rng.below(4)) {
      case 0:
        tree.node = with_constant(tree.node, op, rng, tree.text);
        break;
      case 1:
        tree.node = with_other_leaf(tree.node, views(leaves[1].node), op, tree.text);
        tree.passes[1] += repeats;
        break;
      case 2: {
        const ArrayStorageAny memory = plain_like(tree.node.test, rng);
        tree.node = both(tree.node, [&](const ArrayStorageAny& a) { return arith(op, a, memory); });
        tree.text += "op" + std::to_string(op) + " array in memory; ";
        break;
      }
      default: {
        // A mean only where the tree is f64 and the root folds along one
        // axis: the fraction it leaves must fold in one order everywhere.
        const bool mean =
            !exact_nested && tree.node.test.dtype() == Dtype::scalar(DtypeScalarKind::F64);
        const std::uint64_t kind = rng.below(mean ? 4 : 3);
        const std::uint64_t axis = rng.below(tree.node.test.ndim());
        tree.node = both(tree.node, [&](const ArrayStorageAny& a) {
          return against_own_reduction(a, op, kind, axis);
        });
        for (auto& p : tree.passes)
          p += p;
        tree.text += "op" + std::to_string(op) + " nested reduction " + std::to_string(kind) +
                     " along " + std::to_string(axis) + "; ";
        break;
      }
    }
  }
}

// Two leaves of one shape with even trailing extents, each with a block form
// of its own (`forms`, or random where empty).
inline std::vector<Leaf> wide_leaves(Rng& rng, bool f64, std::string& text,
                                     const std::vector<BlockForm>& forms = {}) {
  const U64s shape{std::vector<std::uint64_t>{16, 24, 32}[rng.below(3)], 4 + 2 * rng.below(4),
                   4 + 2 * rng.below(6)};
  text += std::string(f64 ? "f64" : "i32") + " leaves " + extents_text(shape) + ": ";
  std::vector<Leaf> leaves;
  for (std::size_t i = 0; i < 2; ++i) {
    const BlockForm form = forms.empty() ? static_cast<BlockForm>(rng.below(4)) : forms[i];
    leaves.push_back(make_formed_leaf(shape, f64, form, rng, text));
    text += i == 0 ? ", " : "; ";
  }
  return leaves;
}

// One random wide tree; `leaves` receives the two leaves it reads.
inline WideTree random_wide_tree(Rng& rng, std::vector<Leaf>& leaves) {
  const bool f64 = rng.coin();
  std::string text;
  leaves = wide_leaves(rng, f64, text);
  const std::uint64_t shape_kind = rng.below(3);

  // Views over both leaves alike (only for the third kind).
  std::vector<ViewStep> views;
  if (shape_kind == 2) views.push_back(random_view(shape_of(leaves[0].node.test), rng));
  std::uint64_t repeats = 1;
  bool plain_views = true;
  for (const ViewStep& v : views) {
    repeats *= v.repeats;
    text += "view " + v.name + "; ";
    plain_views = plain_views && v.name != "flip" && v.name != "transpose last two";
  }
  const auto through_views = [views](const Twin& leaf) {
    Twin out = leaf;
    for (const ViewStep& v : views)
      out = both(out, v.apply);
    return out;
  };

  WideTree tree{through_views(leaves[0].node), {repeats, 0}, text, plain_views};
  if (rng.coin()) {
    tree.node = both(tree.node, as_f64);
    tree.text += "as f64; ";
  }
  const bool is_f64 = tree.node.test.dtype() == Dtype::scalar(DtypeScalarKind::F64);
  switch (shape_kind) {
    case 0: {
      // Binning: pairs along the two trailing axes folded together, then
      // possibly the bins folded along the first axis.
      if (rng.coin()) elementwise_steps(tree, leaves, rng, through_views, repeats, true);
      const std::uint64_t kind = rng.below(is_f64 ? 4 : 3);
      tree.node = both(tree.node, [&](const ArrayStorageAny& a) { return binned(a, kind); });
      tree.text += "binned by " + std::to_string(kind);
      if (rng.coin()) {
        const bool mean_ok = tree.node.test.dtype() == Dtype::scalar(DtypeScalarKind::F64);
        const std::uint64_t outer = rng.below(mean_ok ? 4 : 3);
        tree.node =
            both(tree.node, [&](const ArrayStorageAny& a) { return reduced(a, outer, {0}); });
        tree.text += ", then reduced " + std::to_string(outer) + " along 0";
      }
      break;
    }
    default: {
      // max, min or std at the root of element-wise steps; std folds along
      // one axis alone, where every layout folds in one order.
      const std::uint64_t root = std::vector<std::uint64_t>{1, 2, 4}[rng.below(3)];
      const bool one_axis = root == 4 || rng.coin();
      elementwise_steps(tree, leaves, rng, through_views, repeats, !one_axis);
      const std::uint64_t ndim = tree.node.test.ndim();
      U64s along{rng.below(ndim)};
      if (!one_axis) along = rng.coin() ? U64s{0, 1} : U64s{1, ndim - 1};
      tree.node =
          both(tree.node, [&](const ArrayStorageAny& a) { return reduced(a, root, along); });
      tree.text += "reduced " + std::to_string(root) + " along " + joined_text(along, ",");
      break;
    }
  }
  return tree;
}

// A cache of two blocks of the larger leaf's, at most, on its own.
inline void cache_two_blocks(storage::ReadContext& ctx, const std::vector<Leaf>& leaves) {
  const ArrayStorageAny* larger = &leaves[0].node.test;
  const auto block_items = [](const ArrayStorageAny& a) {
    std::uint64_t n = 1;
    for (auto b : a.block_shape())
      n *= b;
    return n;
  };
  for (const Leaf& leaf : leaves)
    if (block_items(leaf.node.test) > block_items(*larger)) larger = &leaf.node.test;
  cache_two_blocks(ctx, *larger);
}

}  // namespace nuv::test::trees
