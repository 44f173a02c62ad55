// Element-wise trees over transposed operands read into memory: the operand
// decoded whole first (into the output the root lends it, or a copy within the
// budget) gives the bytes the node's own unplanned read gives, for item sizes
// 1 to 8, odd block shapes, read sizes and regions, and roots that may not
// lend their output; each source block is decoded a bounded number of times.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nuv/array.hpp"
#include "nuv/ops/cast.hpp"
#include "nuv/ops/op2/arith.hpp"
#include "nuv/ops/registry.hpp"
#include "nuv/ops/shape_ops/flip.hpp"
#include "nuv/ops/shape_ops/permute_axes.hpp"
#include "nuv/ops/shape_ops/roll.hpp"
#include "nuv/storage/compressed.hpp"
#include "reduction_fixtures.hpp"

using namespace nuv;
using namespace nuv::test;
using namespace nuv::ops::shape_ops;
using U64s = std::vector<std::uint64_t>;
using U32s = std::vector<std::uint32_t>;

namespace {

ArrayStorageAny permuted(const ArrayStorageAny& a, const U64s& axes) {
  return storage::make_any<PermuteAxes>(a, axes);
}
ArrayStorageAny transposed(const ArrayStorageAny& a) {
  return permuted(a, U64s{1, 0});
}

ArrayStorageAny add(const ArrayStorageAny& a, const ArrayStorageAny& b) {
  return apply_binary(nuv::ops::dispatch_table<"add", 2>(), a, b);
}
ArrayStorageAny subtract(const ArrayStorageAny& a, const ArrayStorageAny& b) {
  return apply_binary(nuv::ops::dispatch_table<"subtract", 2>(), a, b);
}

using Maker = std::function<ArrayStorageAny(const U64s&, const U32s&, std::uint64_t, int)>;

// A compressed array of T: distinct values (wrapping in small types), `seed`
// telling two arrays of one shape apart.
template <class T>
ArrayStorageAny compressed(const U64s& shape, const U32s& block, std::uint64_t read_size,
                           int seed) {
  std::vector<T> values = iota_values<T>(shape);
  for (std::size_t i = 0; i < values.size(); ++i)
    values[i] = static_cast<T>(values[i] * static_cast<T>(seed) + static_cast<T>(i % 7));
  storage::ArrayParams params;
  params.set_block_shape(block);
  params.read_size = read_size;
  ReadContext ctx;
  return Array(plain_from(values, shape)).compact_with(params, ctx).storage();
}

struct Layout {
  std::string name;
  Maker make;
  U64s shape;  // square: the transpose has the same shape
  U32s block;
  std::uint64_t read_size;
};

std::uint64_t nblocks(const ArrayStorageAny& a) {
  return a.as_compact()->table().nblocks();
}

struct Outcome {
  std::vector<std::byte> bytes;
  std::uint64_t decodes;
};

// A read into memory as numpy() makes it, with a small cache and `budget`.
Outcome materialise(const ArrayStorageAny& node, Region region, std::uint64_t budget) {
  ReadContext ctx;
  ctx.block_cache() = codec::DecodedBlockCache(1, 4096);
  read::Job job(ctx);
  job.set_memory_budget(budget);
  std::uint64_t bytes = node.dtype().itemsize();
  for (auto r : region)
    bytes *= r.len();
  TestBuffer out(bytes);
  Array(node).to_ndarray_buf(region, out.span(), ctx);
  EXPECT_EQ(ctx.block_cache().max_bytes(), 4096u);
  return {out.bytes(), ctx.counts().decoded_blocks};
}

// The node's own read: no walk, no plan.
std::vector<std::byte> unplanned(const ArrayStorageAny& node, Region region) {
  ReadContext ctx;
  return read_region(node, region, ctx);
}

constexpr std::uint64_t kRoomy = 1 << 20;

class TransposedTrees : public testing::TestWithParam<Layout> {
 protected:
  ArrayStorageAny make(int seed) const {
    return GetParam().make(GetParam().shape, GetParam().block, GetParam().read_size, seed);
  }
  ArrayStorageAny s = make(1);
  ArrayStorageAny t = make(3);
};

TEST_P(TransposedTrees, ReadTheValuesTheUnplannedReadGives) {
  const U64s& shape = GetParam().shape;
  const Dtype f64 = Dtype::scalar(DtypeScalarKind::F64);
  const std::vector<std::pair<std::string, ArrayStorageAny>> trees = {
      {"s + s.T", add(s, transposed(s))},
      {"s.T - s", subtract(transposed(s), s)},
      {"s - t.T", subtract(s, transposed(t))},
      {"f64(s) + f64(t.T)",
       add(*ops::cast::cast_to(s, f64), *ops::cast::cast_to(transposed(t), f64))},
      {"s + f64(t).T", add(*ops::cast::cast_to(s, f64), transposed(*ops::cast::cast_to(t, f64)))},
  };
  const RegionVec whole = storage::full_region(shape);
  const RegionVec window{{3, shape[0] - 2}, {1, shape[1] - 4}};
  for (const auto& [name, tree] : trees) {
    for (const RegionVec& region : {whole, window}) {
      const Outcome got = materialise(tree, region.span(), kRoomy);
      EXPECT_EQ(got.bytes, unplanned(tree, region.span())) << name;
      // Each source block once as itself and once scattered transposed.
      EXPECT_LE(got.decodes, 2 * (nblocks(s) + nblocks(t))) << name;
    }
  }
}

// A second transposed operand takes a copy of its own where the budget holds
// it, and is read as planned otherwise: the same bytes either way.
TEST_P(TransposedTrees, ASecondTransposeTakesACopyWithinTheBudget) {
  const ArrayStorageAny tree = add(transposed(s), transposed(t));
  const RegionVec whole = storage::full_region(GetParam().shape);
  const std::vector<std::byte> expected = unplanned(tree, whole.span());
  const std::uint64_t copy_bytes = product(GetParam().shape) * s.dtype().itemsize();
  for (const std::uint64_t budget : {copy_bytes, copy_bytes - 1, std::uint64_t{0}}) {
    const Outcome got = materialise(tree, whole.span(), budget);
    EXPECT_EQ(got.bytes, expected) << "budget " << budget;
    if (budget == copy_bytes) EXPECT_LE(got.decodes, 2 * (nblocks(s) + nblocks(t)));
  }
}

// Roots that are views read the transposed operand elsewhere than at their
// own chunk: they never lend their output, and an element-wise root reads
// the part of a lent operand outside its chunk from the operand itself.
TEST_P(TransposedTrees, ViewsAboveAndBelowTheRootReadTheSameValues) {
  const std::vector<std::pair<std::string, ArrayStorageAny>> trees = {
      {"flip(s + s.T, 1)", storage::make_any<Flip>(add(s, transposed(s)), U64s{1})},
      {"roll(s + s.T, 1)", storage::make_any<Roll>(add(s, transposed(s)), 5, 1)},
      {"s + flip(s.T, 0)", add(s, storage::make_any<Flip>(transposed(s), U64s{0}))},
      {"s + roll(t.T, 1)", add(s, storage::make_any<Roll>(transposed(t), -3, 1))},
  };
  const RegionVec whole = storage::full_region(GetParam().shape);
  for (const auto& [name, tree] : trees)
    EXPECT_EQ(materialise(tree, whole.span(), kRoomy).bytes, unplanned(tree, whole.span())) << name;
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, TransposedTrees,
    testing::Values(Layout{"F64FullWidthRows", compressed<double>, {90, 90}, {7, 90}, 512},
                    Layout{"F32OddTiles", compressed<float>, {91, 91}, {13, 11}, 300},
                    Layout{"I16RowsOfPrimes", compressed<std::int16_t>, {97, 97}, {5, 97}, 256},
                    Layout{"U8OddTiles", compressed<std::uint8_t>, {130, 130}, {17, 33}, 200}),
    [](const auto& info) { return info.param.name; });

TEST(TransposedTrees3d, APermutedOperandReadsTheUnplannedValues) {
  const ArrayStorageAny x = compressed<std::int16_t>({6, 35, 41}, {2, 9, 41}, 256, 1);
  const ArrayStorageAny y = compressed<std::int16_t>({35, 41, 6}, {7, 41, 6}, 256, 3);
  const ArrayStorageAny tree = subtract(x, permuted(y, U64s{2, 0, 1}));
  const RegionVec whole = storage::full_region(x.shape());
  const Outcome got = materialise(tree, whole.span(), kRoomy);
  EXPECT_EQ(got.bytes, unplanned(tree, whole.span()));
  EXPECT_LE(got.decodes, 2 * (nblocks(x) + nblocks(y)));
}

}  // namespace
