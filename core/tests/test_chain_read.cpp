// A long chain of element-wise nodes is read as a loop: NumPy's values of the
// same loop, a few scratch buffers whatever the length (the pool counts every
// buffer it ever lent at once), through constants in either place, casts and
// steps that read the levels under them through two operands; a level that
// fails leaves the context as it was.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error_fixtures.hpp"
#include "nuv/array.hpp"
#include "nuv/ops/cast.hpp"
#include "nuv/ops/op2/arith.hpp"
#include "nuv/ops/shape_ops/broadcast.hpp"
#include "nuv/ops/shape_ops/flip.hpp"
#include "nuv/storage/scalar.hpp"
#include "storage_fixtures.hpp"

using namespace nuv;
using namespace nuv::test;
using storage::ArrayStorageAny;
using U64s = std::vector<std::uint64_t>;

namespace {

template <template <class> class Node, class T>
ArrayStorageAny binary(const ArrayStorageAny& a, const ArrayStorageAny& b) {
  // As operand broadcasting builds every binary node.
  const auto operand = [&](const ArrayStorageAny& x) {
    if (!x.constant_item().empty()) return ops::IntoType<T>(x);
    return ops::IntoType<T>(ops::shape_ops::broadcast_operand(x, x.shape()));
  };
  return storage::make_any<ops::IntoTypeDyn<Node<T>>>(Ty<T>::dtype(), operand(a), operand(b));
}

template <class T>
ArrayStorageAny constant(T value, std::span<const std::uint64_t> shape) {
  return storage::Scalar::make<T>(value, shape);
}

template <class T>
std::vector<T> read_items(const ArrayStorageAny& node, storage::ReadContext& ctx) {
  const std::vector<std::byte> bytes = read_all(node, ctx);
  std::vector<T> items(bytes.size() / sizeof(T));
  std::memcpy(items.data(), bytes.data(), bytes.size());
  return items;
}

// Every buffer the pool lent to a read is back once it ends: as many free
// buffers as the read held at once (the item alignments share one list).
std::size_t buffers_held(storage::ReadContext& ctx) {
  return ctx.pool().free_count(8);
}

// Start values of a chain's x and y: sin or cos of `step` times the index.
std::vector<double> wave(std::size_t n, double step, double scale, bool cosine) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double at = step * static_cast<double>(i);
    v[i] = (cosine ? std::cos(at) : std::sin(at)) * scale;
  }
  return v;
}

struct ChainCase {
  std::string name;
  std::function<ArrayStorageAny(const ArrayStorageAny& x, const ArrayStorageAny& y)> step;
  std::function<double(double x, double y)> reference;
  // Buffers a read holds at once, whatever the chain's length: a step that
  // reads the levels under it twice keeps them beside the level read now.
  std::size_t most_buffers = 6;
};

class ChainRead : public ::testing::TestWithParam<ChainCase> {};

TEST_P(ChainRead, ReadsTheLoopsValuesInAFewBuffers) {
  const U64s shape = {37, 29};
  const std::vector<double> x0 = wave(37 * 29, 0.37, 40, false), y0 = wave(37 * 29, 0.11, 1, true);
  const ArrayStorageAny y = plain_from(y0, shape);
  ArrayStorageAny x = plain_from(x0, shape);
  std::vector<double> want = x0;
  for (int level = 0; level < 3'000; ++level) {
    x = GetParam().step(x, y);
    for (std::size_t i = 0; i < want.size(); ++i)
      want[i] = GetParam().reference(want[i], y0[i]);
  }
  storage::ReadContext ctx;
  const std::vector<double> got = read_items<double>(x, ctx);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(std::memcmp(&got[i], &want[i], sizeof(double)), 0)
        << i << ": " << got[i] << " != " << want[i];
  }
  EXPECT_LE(buffers_held(ctx), GetParam().most_buffers);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ChainRead,
    ::testing::Values(ChainCase{"MultiplyAdd",
                                [](const ArrayStorageAny& x, const ArrayStorageAny& y) {
                                  const auto scaled =
                                      binary<ops::op2::Mul, double>(x, constant(0.99, x.shape()));
                                  return binary<ops::op2::Add, double>(scaled, y);
                                },
                                [](double x, double y) { return x * 0.99 + y; }},
                      // The constant comes first: the chain goes on through the second operand.
                      ChainCase{"ConstantFirst",
                                [](const ArrayStorageAny& x, const ArrayStorageAny& y) {
                                  const auto scaled =
                                      binary<ops::op2::Mul, double>(constant(0.5, x.shape()), x);
                                  return binary<ops::op2::Sub, double>(scaled, y);
                                },
                                [](double x, double y) { return 0.5 * x - y; }},
                      // Casts there and back, one of a constant.
                      ChainCase{"Casts",
                                [](const ArrayStorageAny& x, const ArrayStorageAny& y) {
                                  const auto narrow =
                                      *ops::cast::cast_to(x, Dtype::scalar(DtypeScalarKind::F32));
                                  const auto half =
                                      *ops::cast::cast_to(constant(0.5, x.shape()),
                                                          Dtype::scalar(DtypeScalarKind::F32));
                                  const auto scaled = binary<ops::op2::Mul, float>(half, narrow);
                                  const auto wide = *ops::cast::cast_to(
                                      scaled, Dtype::scalar(DtypeScalarKind::F64));
                                  return binary<ops::op2::Add, double>(wide, y);
                                },
                                [](double x, double y) {
                                  return static_cast<double>(0.5f * static_cast<float>(x)) + y;
                                }},
                      // The level below read twice: once as the chain goes on,
                      // once under a product. Read twice in full, the time
                      // would double at every level.
                      ChainCase{"LevelBelowTwice",
                                [](const ArrayStorageAny& x, const ArrayStorageAny& y) {
                                  const auto step = binary<ops::op2::Add, double>(
                                      x, binary<ops::op2::Mul, double>(
                                             x, constant(-0.001, x.shape())));
                                  return binary<ops::op2::Add, double>(step, y);
                                },
                                [](double x, double y) { return (x + x * -0.001) + y; }, 10},
                      // The chain goes on through the product: the second read
                      // is of the level two below.
                      ChainCase{"LevelTwoBelowTwice",
                                [](const ArrayStorageAny& x, const ArrayStorageAny& y) {
                                  const auto step = binary<ops::op2::Add, double>(
                                      binary<ops::op2::Mul, double>(x, constant(0.25, x.shape())),
                                      x);
                                  return binary<ops::op2::Add, double>(
                                      binary<ops::op2::Mul, double>(step, constant(0.5, x.shape())),
                                      y);
                                },
                                [](double x, double y) { return (x * 0.25 + x) * 0.5 + y; }, 10}),
    [](const auto& info) { return info.param.name; });

// `x = x * 0.99 + y` with compressed leaves, read in chunks of whole
// blocks: every level reads the same box of y, and decodes its blocks once,
// not once per level (a whole block decoded straight into a level's buffer
// is kept nowhere else).
TEST(ChainReadRepeatedLeaf, DecodesItsBlocksOncePerChunk) {
  const U64s shape = {64, 48};
  const std::vector<double> x0 = wave(64 * 48, 0.37, 40, false), y0 = wave(64 * 48, 0.11, 1, true);
  const auto compacted = [&](const std::vector<double>& values) {
    storage::ArrayParams params;
    const std::uint32_t block[] = {16, 48};
    params.set_block_shape(block);
    storage::ReadContext ctx;
    return Array(plain_from(values, shape)).compact_with(params, ctx).storage();
  };
  const ArrayStorageAny y = compacted(y0);
  ArrayStorageAny x = compacted(x0);
  std::vector<double> want = x0;
  constexpr int kLevels = 500;
  for (int level = 0; level < kLevels; ++level) {
    x = binary<ops::op2::Add, double>(
        binary<ops::op2::Mul, double>(x, constant(0.99, x.shape())), y);
    for (std::size_t i = 0; i < want.size(); ++i)
      want[i] = want[i] * 0.99 + y0[i];
  }
  storage::ReadContext ctx;
  const std::vector<double> got = read_items<double>(x, ctx);
  ASSERT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(double)), 0);
  // Four blocks in each leaf, x's decoded once and y's at most twice.
  EXPECT_LE(ctx.counts().decoded_blocks, 12u);
}

// A level below the top fails: the error comes out as the plain walk gives
// it, and nothing handed on is left in the context for the next read.
TEST(ChainReadFailure, LeavesTheContextAsItWas) {
  const U64s shape = {5, 6};
  std::vector<std::int32_t> ones(30, 1), values(30);
  for (std::size_t i = 0; i < values.size(); ++i)
    values[i] = static_cast<std::int32_t>(i) + 1;
  const ArrayStorageAny x0 = plain_from(values, shape);
  ArrayStorageAny x = x0;
  for (int level = 0; level < 500; ++level) {
    // Level 200 divides by zero.
    const std::int32_t divisor = level == 200 ? 0 : 1;
    x = binary<ops::op2::Div, std::int32_t>(x, constant(divisor, shape));
    x = binary<ops::op2::Add, std::int32_t>(x, plain_from(ones, shape));
  }
  storage::ReadContext ctx;
  expect_error([&] { read_all(x, ctx); }, ErrorKind::InvalidArgument, "attempt to divide by zero");
  EXPECT_EQ(ctx.handed_operand(), nullptr);
  const std::vector<std::int32_t> again = read_items<std::int32_t>(
      binary<ops::op2::Add, std::int32_t>(x0, plain_from(ones, shape)), ctx);
  EXPECT_EQ(again[29], 31);
}

// Views other than those that pass reads on end the loop; the chain below
// them is read as one again.
TEST(ChainReadViews, FlipsBetweenLevels) {
  const U64s shape = {4, 7};
  std::vector<std::int32_t> values(28);
  for (std::size_t i = 0; i < values.size(); ++i)
    values[i] = static_cast<std::int32_t>(i);
  const std::uint64_t axis0[] = {0};
  ArrayStorageAny x = plain_from(values, shape);
  for (int level = 0; level < 1'001; ++level) {
    x = binary<ops::op2::Add, std::int32_t>(x, constant(std::int32_t{1}, shape));
    if (level % 100 == 0) x = storage::make_any<ops::shape_ops::Flip>(std::move(x), axis0);
  }
  storage::ReadContext ctx;
  const std::vector<std::int32_t> got = read_items<std::int32_t>(x, ctx);
  // Eleven flips along the rows: the rows reversed, each item 1,001 more.
  for (std::size_t r = 0; r < 4; ++r) {
    for (std::size_t c = 0; c < 7; ++c)
      ASSERT_EQ(got[r * 7 + c], values[(3 - r) * 7 + c] + 1'001) << r << ", " << c;
  }
}

}  // namespace
