// The random trees the read-path tests share: two compressed leaves of one
// shape with odd blocks and read sizes, one or two views over them, casts and
// element-wise steps (a constant, the other leaf, a nested reduction
// broadcast back), a reshape above and a reduction at the root, each built
// twice: over the compressed leaves and over plain copies of them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "nuv/array.hpp"
#include "nuv/ops/cast.hpp"
#include "nuv/ops/registry.hpp"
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
#include "reduction_fixtures.hpp"

namespace nuv::test::trees {

using namespace nuv::ops::shape_ops;
using U64s = std::vector<std::uint64_t>;

class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t below(std::uint64_t n) {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return n == 0 ? 0 : (z ^ (z >> 31)) % n;
  }
  bool coin() { return below(2) == 1; }

 private:
  std::uint64_t state_;
};

inline U64s shape_of(const ArrayStorageAny& a) {
  return U64s(a.shape().begin(), a.shape().end());
}

// The same tree twice: over compressed leaves, and over plain copies of them.
struct Twin {
  ArrayStorageAny test;
  ArrayStorageAny plain;
};

// A tree being built, with the passes its read makes over the leaves at most
// and a text that names it in a failure. `covered`: a class the planning
// rule bounds, read whole, as a region or compacted: views other than flips
// and transposes, read as they are or under a reduction along one axis or
// two (flattened or not), nested reductions among the element-wise steps,
// leading axes merged above. Trees of flips and transposes are checked for
// their values alone.
struct Tree {
  Twin node;
  std::uint64_t passes = 1;
  std::string text;
  bool covered = false;
};

inline Twin both(const Twin& a, const std::function<ArrayStorageAny(const ArrayStorageAny&)>& f) {
  return {f(a.test), f(a.plain)};
}

inline Twin both(
    const Twin& a, const Twin& b,
    const std::function<ArrayStorageAny(const ArrayStorageAny&, const ArrayStorageAny&)>& f) {
  return {f(a.test, b.test), f(a.plain, b.plain)};
}

inline ArrayStorageAny cut(const ArrayStorageAny& a, std::size_t axis, std::uint64_t start,
                           std::uint64_t end) {
  SliceSpec spec;
  spec.resize(a.ndim());
  spec[axis] = DimSlice{static_cast<std::int64_t>(start), static_cast<std::int64_t>(end), 1};
  return storage::make_any<Slice>(a, spec.span());
}

// Kinds 0 to 3 fold one accumulator per output; 4 (a standard deviation)
// keeps moments beside it, twice the output's bytes.
template <class Extra = reduction::AxesArgs>
inline ArrayStorageAny reduced(const ArrayStorageAny& a, std::uint64_t kind, U64s along) {
  if (kind == 4) {
    return reduce(ops::dispatch_table<"std", 1, reduction::VarianceArgs>(), a,
                  reduction::VarianceArgs{along, 0.0});
  }
  switch (kind % 4) {
    case 0:
      return reduce(ops::dispatch_table<"sum", 1, reduction::AxesArgs>(), a, axes(along));
    case 1:
      return reduce(ops::dispatch_table<"max", 1, reduction::AxesArgs>(), a, axes(along));
    case 2:
      return reduce(ops::dispatch_table<"min", 1, reduction::AxesArgs>(), a, axes(along));
    default:
      return reduce(ops::dispatch_table<"mean", 1, reduction::AxesArgs>(), a, axes(along));
  }
}

inline ArrayStorageAny arith(std::uint64_t op, const ArrayStorageAny& a, const ArrayStorageAny& b) {
  switch (op % 3) {
    case 0:
      return apply_binary(ops::dispatch_table<"add", 2>(), a, b);
    case 1:
      return apply_binary(ops::dispatch_table<"subtract", 2>(), a, b);
    default:
      return apply_binary(ops::dispatch_table<"multiply", 2>(), a, b);
  }
}

// A constant of `a`'s shape and dtype (small integers keep every sum exact).
inline ArrayStorageAny constant_like(const ArrayStorageAny& a, std::int64_t value) {
  if (a.dtype() == Dtype::scalar(DtypeScalarKind::F64))
    return storage::Scalar::make<double>(static_cast<double>(value), a.shape());
  if (a.dtype() == Dtype::scalar(DtypeScalarKind::I64))
    return storage::Scalar::make<std::int64_t>(value, a.shape());
  return storage::Scalar::make<std::int32_t>(static_cast<std::int32_t>(value), a.shape());
}

inline ArrayStorageAny as_f64(const ArrayStorageAny& a) {
  return *ops::cast::cast_to(a, Dtype::scalar(DtypeScalarKind::F64));
}

// `node` op a constant from -2 to 2.
inline Twin with_constant(const Twin& node, std::uint64_t op, Rng& rng, std::string& text) {
  const auto value = static_cast<std::int64_t>(rng.below(5)) - 2;
  text += "op" + std::to_string(op) + " constant; ";
  return both(node,
              [&](const ArrayStorageAny& a) { return arith(op, a, constant_like(a, value)); });
}

// `node` op the other leaf (under the same views), cast to f64 where their
// dtypes differ.
inline Twin with_other_leaf(const Twin& node, Twin other, std::uint64_t op, std::string& text) {
  if (!(other.test.dtype() == node.test.dtype())) other = both(other, as_f64);
  text += "op" + std::to_string(op) + " other leaf; ";
  return both(node, other,
              [&](const ArrayStorageAny& a, const ArrayStorageAny& b) { return arith(op, a, b); });
}

// `a` op its own reduction along `axis`, broadcast back (`a - mean(a, 0)`).
inline ArrayStorageAny against_own_reduction(const ArrayStorageAny& a, std::uint64_t op,
                                             std::uint64_t kind, std::uint64_t axis) {
  const ArrayStorageAny r = reduced(a, kind, {axis});
  return arith(op, a,
               storage::make_any<Broadcast>(storage::make_any<InsertAxis>(r, axis), shape_of(a)));
}

// A view that remaps the leading axis of `a` (or, rarely, only moves
// positions), applied alike to every operand through `apply`.
struct ViewStep {
  std::string name;
  std::function<ArrayStorageAny(const ArrayStorageAny&)> apply;
  std::uint64_t repeats = 1;  // how often it shows a source position
};

inline std::uint64_t divisor_of(std::uint64_t n, Rng& rng) {
  std::vector<std::uint64_t> found;
  for (std::uint64_t k = 2; k <= n / 2; ++k)
    if (n % k == 0) found.push_back(k);
  return found.empty() ? 1 : found[rng.below(found.size())];
}

inline ViewStep random_view(const U64s& shape, Rng& rng) {
  const std::uint64_t t = shape[0];
  const std::uint64_t k = divisor_of(t, rng);
  switch (rng.below(k > 1 ? 10 : 6)) {
    case 0:
      return {"roll", [s = 1 + rng.below(t)](const ArrayStorageAny& a) {
                return storage::make_any<Roll>(a, static_cast<std::int64_t>(s), 0);
              }};
    case 1:
      return {"halves swapped", [t](const ArrayStorageAny& a) {
                return storage::make_any<Concatenate>(
                    std::vector{cut(a, 0, t / 2, t), cut(a, 0, 0, t / 2)}, 0);
              }};
    case 2:
      return {"flip", [](const ArrayStorageAny& a) { return storage::make_any<Flip>(a, U64s{0}); }};
    case 3:
      return {"tile", [](const ArrayStorageAny& a) { return storage::make_any<Tile>(a, 2, 0); }, 2};
    case 4:
      return {
          "repeat last",
          [](const ArrayStorageAny& a) { return storage::make_any<Repeat>(a, 2, a.ndim() - 1); },
          2};
    case 5:
      return {"transpose last two", [](const ArrayStorageAny& a) {
                U64s axes(a.ndim());
                for (std::size_t i = 0; i < axes.size(); ++i)
                  axes[i] = i;
                std::swap(axes[axes.size() - 1], axes[axes.size() - 2]);
                return storage::make_any<PermuteAxes>(a, axes);
              }};
    case 6:
    case 7:
      return {"reshape by " + std::to_string(k), [k](const ArrayStorageAny& a) {
                U64s s = shape_of(a);
                s[0] /= k;
                s.insert(s.begin(), k);
                return storage::make_any<Reshape>(a, s);
              }};
    default:
      return {"stack of " + std::to_string(k),
              [k, t, axis = rng.below(2)](const ArrayStorageAny& a) {
                std::vector<ArrayStorageAny> parts;
                for (std::uint64_t i = 0; i < k; ++i)
                  parts.push_back(cut(a, 0, i * t / k, (i + 1) * t / k));
                return storage::make_any<Stack>(std::move(parts), axis);
              }};
  }
}

// Integer values in a small range, as f64 or i32.
inline std::vector<double> leaf_values(std::uint64_t n, Rng& rng) {
  std::vector<double> v(n);
  for (auto& x : v)
    x = static_cast<double>(static_cast<std::int64_t>(rng.below(41)) - 20);
  return v;
}

struct Leaf {
  Twin node;
  std::uint64_t nblocks = 1;
};

// `plain` compressed in blocks of `block`, beside it.
inline Leaf leaf_of(const ArrayStorageAny& plain, const std::vector<std::uint32_t>& block,
                    std::uint64_t read_size) {
  const auto shape = plain.shape();
  storage::ArrayParams params;
  params.set_block_shape(block);
  params.read_size = read_size;
  storage::ReadContext ctx;
  Leaf leaf{{Array(plain).compact_with(params, ctx).storage(), plain}, 1};
  for (std::size_t k = 0; k < shape.size(); ++k)
    leaf.nblocks *= ceil_div(shape[k], block[k]);
  return leaf;
}

inline Leaf make_leaf(const U64s& shape, bool f64, const std::vector<std::uint32_t>& block,
                      std::uint64_t read_size, Rng& rng) {
  const std::vector<double> values = leaf_values(product(shape), rng);
  return leaf_of(f64 ? plain_from(values, shape)
                     : plain_from(std::vector<std::int32_t>(values.begin(), values.end()), shape),
                 block, read_size);
}

// One random tree over two leaves of one shape; `reduce_at_root` makes its
// root a reduction (possibly under a reshape or an element-wise step).
inline Tree random_tree(Rng& rng, std::vector<Leaf>& leaves) {
  const std::uint64_t t = std::vector<std::uint64_t>{12, 18, 24}[rng.below(3)];
  const U64s shape{t, 3 + rng.below(4), 2 + rng.below(6)};
  const bool f64 = rng.coin();
  std::vector<std::uint32_t> block;
  for (auto e : shape)
    block.push_back(static_cast<std::uint32_t>(1 + rng.below(e)));
  const std::uint64_t read_size = std::uint64_t{16} << rng.below(8);
  leaves.clear();
  for (int i = 0; i < 2; ++i)
    leaves.push_back(make_leaf(shape, f64, block, read_size, rng));

  // One or two views, the same over every operand that takes them.
  std::vector<ViewStep> views{random_view(shape, rng)};
  U64s viewed = shape_of(views[0].apply(leaves[0].node.test));
  if (rng.coin()) {
    views.push_back(random_view(viewed, rng));
    viewed = shape_of(views[1].apply(views[0].apply(leaves[0].node.test)));
  }
  std::uint64_t repeats = 1;
  std::string view_text;
  bool plain_views = true;
  for (const ViewStep& v : views) {
    repeats *= v.repeats;
    view_text += v.name + "; ";
    plain_views = plain_views && v.name != "flip" && v.name != "transpose last two";
  }
  const auto through_views = [&](const Twin& leaf) {
    Twin out = leaf;
    for (const ViewStep& v : views)
      out = both(out, v.apply);
    return out;
  };

  std::string leaf_text = "leaves";
  for (std::size_t k = 0; k < shape.size(); ++k)
    leaf_text += (k == 0 ? " " : "x") + std::to_string(shape[k]);
  leaf_text += " in blocks";
  for (std::size_t k = 0; k < block.size(); ++k)
    leaf_text += (k == 0 ? " " : "x") + std::to_string(block[k]);
  Tree tree{through_views(leaves[0].node), repeats,
            leaf_text + ", read size " + std::to_string(read_size) + "; views: " + view_text};
  if (rng.coin()) {
    tree.node = both(tree.node, as_f64);
    tree.text += "as f64; ";
  }
  // One to three element-wise steps: a constant, the other leaf under the
  // same views, or a nested reduction broadcast back.
  const std::uint64_t steps = 1 + rng.below(3);
  for (std::uint64_t i = 0; i < steps; ++i) {
    const std::uint64_t op = rng.below(3);
    switch (rng.below(3)) {
      case 0:
        tree.node = with_constant(tree.node, op, rng, tree.text);
        break;
      case 1:
        tree.node = with_other_leaf(tree.node, through_views(leaves[1].node), op, tree.text);
        tree.passes += repeats;
        break;
      default: {
        const std::uint64_t kind = rng.below(3);  // sum, max, min: exact in any order
        tree.node = both(tree.node, [&](const ArrayStorageAny& a) {
          return against_own_reduction(a, op, kind, 0);
        });
        tree.passes += tree.passes;
        tree.text += "op" + std::to_string(op) + " nested reduction " + std::to_string(kind) + "; ";
        break;
      }
    }
  }
  // A reshape above: the two leading axes merged.
  const bool merged = tree.node.test.ndim() >= 3 && rng.coin();
  if (merged) {
    tree.node = both(tree.node, [](const ArrayStorageAny& a) {
      U64s s = shape_of(a);
      s[1] *= s[0];
      s.erase(s.begin());
      return storage::make_any<Reshape>(a, s);
    });
    tree.text += "leading axes merged; ";
  }
  // The consumer: a reduction along the first axis (sometimes two axes),
  // possibly with a reshape or an element-wise step above it; or the tree.
  tree.covered = plain_views;
  switch (rng.below(4)) {
    case 0:
      tree.text += "read as it is";
      break;
    case 1: {
      const std::uint64_t kind = rng.below(4);
      tree.node = both(tree.node, [&](const ArrayStorageAny& a) { return reduced(a, kind, {0}); });
      tree.text += "reduced " + std::to_string(kind) + " along 0";
      break;
    }
    case 2: {
      const std::uint64_t kind = rng.below(3);
      tree.node = both(tree.node, [&](const ArrayStorageAny& a) {
        const ArrayStorageAny r = reduced(a, kind, {0});
        return storage::make_any<Reshape>(r, U64s{product(r.shape())});
      });
      tree.text += "reduced " + std::to_string(kind) + " along 0, flattened";
      break;
    }
    default: {
      const std::uint64_t kind = rng.below(3);
      tree.node = both(tree.node, [&](const ArrayStorageAny& a) {
        const ArrayStorageAny r = reduced(a, kind, {0, 1});
        return arith(2, r, constant_like(r, 3));
      });
      tree.text += "reduced " + std::to_string(kind) + " along 0 and 1, times 3";
      break;
    }
  }
  return tree;
}

// A cache that holds two blocks at most on its own, and `also` bytes beside
// them: what it keeps beyond that, the plan asks for.
inline void cache_two_blocks(storage::ReadContext& ctx, const ArrayStorageAny& leaf,
                             std::uint64_t also = 0) {
  std::uint64_t block_bytes = leaf.dtype().itemsize();
  for (auto b : leaf.block_shape())
    block_bytes *= b;
  ctx.block_cache() = codec::DecodedBlockCache(1, 2 * block_bytes + also);
}

// All of `node` read into memory in one job through `ctx`, with its plan
// recorded in `plan`; `budget` 0 keeps the default. As a call without a
// context of its own reads, the cache keeps nothing for later calls: what
// the read comes back to within its job, its plan must keep.
inline std::vector<std::byte> read_explained(const ArrayStorageAny& node, std::uint64_t budget,
                                             storage::ReadPlan& plan, storage::ReadContext& ctx,
                                             Region region = {}) {
  ctx.block_cache().set_later_calls(false);
  ctx.set_plan(&plan);
  const RegionVec whole = storage::full_region(node.shape());
  if (region.empty()) region = whole.span();
  read::Job job(ctx);
  if (budget != 0) job.set_memory_budget(budget);
  TestBuffer out(storage::region_nitems(region) * node.dtype().itemsize());
  Array(node).to_ndarray_buf(region, out.span(), ctx);
  plan.finish(job.ledger());
  ctx.set_plan(nullptr);
  return out.bytes();
}

inline std::vector<std::byte> unplanned(const ArrayStorageAny& node, Region region) {
  storage::ReadContext ctx;
  return read_region(node, region, ctx);
}

}  // namespace nuv::test::trees
