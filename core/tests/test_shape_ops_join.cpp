// Concatenate and Stack: running-shape checks, direct and scratch reads,
// which inputs a region touches, and every region against a reference.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nuv/ops/shape_ops/broadcast.hpp"
#include "nuv/ops/shape_ops/concatenate.hpp"
#include "nuv/ops/shape_ops/stack.hpp"
#include "shape_ops_sources.hpp"

using namespace nuv;
using namespace nuv::storage;
using namespace nuv::ops::shape_ops;
using namespace nuv::test;

namespace {

constexpr auto F = BlockShapeTag::Fixed;
// Stands for a tag that the join tests expect to be carried over from the first input as it is.
constexpr auto M = BlockShapeTag::MultipleOf;
constexpr auto A = BlockShapeTag::Any;

// Inputs of the given shapes whose values are offset so that every element
// of the joined array differs.
std::vector<ArrayStorageAny> inputs_of(const std::vector<U64s>& shapes,
                                       std::vector<std::vector<std::int32_t>>* values = nullptr) {
  std::vector<ArrayStorageAny> out;
  // Inputs start at 1, 101, 201 and so on, which keeps all values distinct as long as no input has
  // more than 100 elements.
  std::int32_t base = 0;
  for (const auto& shape : shapes) {
    auto v = iota_values<std::int32_t>(shape);
    for (auto& x : v)
      x += base;
    base += 100;
    out.push_back(plain_from(v, shape));
    // The values are appended in input order, so the index of an input also finds its reference
    // values.
    if (values) values->push_back(v);
  }
  return out;
}

// Reference: the element at position p of the joined array along `axis`.
std::vector<std::int32_t> concat_reference(const std::vector<U64s>& shapes,
                                           const std::vector<std::vector<std::int32_t>>& values,
                                           std::size_t axis, std::span<const std::uint64_t> shape) {
  std::vector<std::int32_t> out;
  const auto positions = [&](const DimDyn& p) {
    std::uint64_t along = p[axis];
    std::size_t i = 0;
    // Walks past every input that ends at or before the position. The comparison includes
    // equality, so inputs of length 0 are stepped over: with lengths 1, 0 and 2, position 1
    // becomes 0 at the second input and then 0 at the third. It stops only because the position
    // lies inside the joined shape.
    while (along >= shapes[i][axis])
      along -= shapes[i++][axis];
    DimDyn q = p;
    q[axis] = along;
    // Strides are taken from the chosen input, since the inputs may differ in length along the
    // joined axis. The 1 makes them count elements instead of bytes.
    const DimDyn strides = contiguous_strides(shapes[i], 1);
    std::uint64_t offset = 0;
    for (std::size_t k = 0; k < q.size(); ++k)
      offset += q[k] * strides[k];
    return values[i][offset];
  };
  const std::uint64_t n = product(shape);
  for (std::uint64_t linear = 0; linear < n; ++linear) {
    DimDyn p;
    p.resize(shape.size());
    std::uint64_t rest = linear;
    // Splits the running number into a row-major position, last axis first, so the output order
    // matches that of a full read.
    for (std::size_t k = shape.size(); k-- > 0;) {
      p[k] = rest % shape[k];
      rest /= shape[k];
    }
    out.push_back(positions(p));
  }
  return out;
}

struct ConcatCase {
  std::vector<U64s> shapes;
  std::size_t axis;
  U64s want;
};
class ShapeOpsConcatenateEvery : public ::testing::TestWithParam<ConcatCase> {};
TEST_P(ShapeOpsConcatenateEvery, MatchesReference) {
  const auto& c = GetParam();
  std::vector<std::vector<std::int32_t>> values;
  // The input values are filled in while the node is being built, which is why the reference can
  // be computed only afterwards.
  Concatenate node(inputs_of(c.shapes, &values), c.axis);
  EXPECT_EQ(shape_of(node), c.want);
  expect_every_region(node, concat_reference(c.shapes, values, c.axis, node.shape()));
}
// The cases include inputs of length 0 between others and at the end, which must add nothing to
// the length and shift no later input.
INSTANTIATE_TEST_SUITE_P(Cases, ShapeOpsConcatenateEvery,
                         ::testing::Values(ConcatCase{{{2, 3}, {1, 3}}, 0, {3, 3}},
                                           ConcatCase{{{2, 3}, {2, 2}}, 1, {2, 5}},
                                           ConcatCase{{{2, 1}, {2, 0}, {2, 2}, {2, 0}}, 1, {2, 3}},
                                           ConcatCase{
                                               {{1, 2, 2}, {1, 2, 1}, {1, 2, 1}}, 2, {1, 2, 4}},
                                           ConcatCase{{{2}, {0}, {3}}, 0, {5}}));

TEST(ShapeOpsConcatenate, SpecIsTheFirstInputs) {
  auto first = recorded({2, 3}, {2, 3}, {F, M});
  // The second input is longer along the axis, yet it affects only the length: block, tags and
  // codec settings all come from the first.
  Concatenate node({first.any, iota({5, 3})}, 0);
  EXPECT_EQ(shape_of(node), (U64s{7, 3}));
  EXPECT_EQ(block_of(node), (U32s{2, 3}));
  EXPECT_EQ(tags_of(node), (Tags{F, M}));
  EXPECT_EQ(node.spec().codec_spec, first.any.spec().codec_spec);
}

TEST(ShapeOpsConcatenate, ReadsOnlyTheOverlappedInputs) {
  std::vector<Recorded> parts;
  std::vector<ArrayStorageAny> inputs;
  for (int i = 0; i < 40; ++i) {  // enough for the binary search
    parts.push_back(recorded({1, 2}, {1, 2}, {A, A}));
    inputs.push_back(parts.back().any);
  }
  Concatenate node(inputs, 0);
  ReadContext ctx;
  TestBuffer out(3 * 2 * 4);
  node.read_data(RegionVec{{20, 23}, {0, 2}}.span(), out.span(), ctx);
  // Every input is one row thick, so input i holds row i, and rows 20..23 must touch inputs 20, 21
  // and 22 only.
  for (int i = 0; i < 40; ++i)
    EXPECT_EQ(parts[i].calls->size(), i >= 20 && i < 23 ? 1u : 0u) << i;
}

// Along the axis a covers 0..2, the empty input sits at 2..2 and b covers 2..4. A read that passes
// through 2 visits the empty input with the range 0..0, but a read that begins at 2 goes straight
// to b.
TEST(ShapeOpsConcatenate, EmptyInputsGetEmptyReadsOrAreSkipped) {
  auto a = recorded({2}, {2}, {A});
  auto empty = recorded({0}, {1}, {A});
  auto b = recorded({2}, {2}, {A});
  Concatenate node({a.any, empty.any, b.any}, 0);
  ReadContext ctx;
  TestBuffer out(4 * 4);
  node.read_data(RegionVec{{0, 4}}.span(), out.span(), ctx);
  ASSERT_EQ(empty.calls->size(), 1u);
  EXPECT_EQ(empty.calls->back(), (RegionVec{{0, 0}}));
  TestBuffer tail(2 * 4);
  node.read_data(RegionVec{{2, 4}}.span(), tail.span(), ctx);
  EXPECT_EQ(empty.calls->size(), 1u) << "a read starting at its position skips it";
  EXPECT_EQ(a.calls->size(), 1u);
  // An empty region reads nothing.
  TestBuffer none(0);
  node.read_data(RegionVec{{3, 3}}.span(), none.span(), ctx);
  // The two calls are those of the earlier reads, so the empty region added none although it lies
  // inside b.
  EXPECT_EQ(b.calls->size(), 2u);
}

TEST(ShapeOpsConcatenate, FailureOfAnInputPassesThrough) {
  // The failing input comes second, so the join has to pass on an error that appears after another
  // input was already accepted.
  auto bad = recorded({2, 2}, {1, 1}, {A, A}, 0);
  Concatenate node({iota({2, 3}), bad.any}, 1);
  ReadContext ctx;
  TestBuffer out(2 * 5 * 4);
  EXPECT_EQ(
      error_message([&] { node.read_data(full_region(node.shape()).span(), out.span(), ctx); },
                    ErrorKind::InvalidArgument),
      "injected failure");
}

struct JoinError {
  std::vector<U64s> shapes;
  // Doubles as the expected position of the join; the second case sets it to the number of axes,
  // one past the last valid value.
  std::uint64_t axis;
  ErrorKind kind;
  std::string message;
};
class ShapeOpsConcatenateErrors : public ::testing::TestWithParam<JoinError> {};
TEST_P(ShapeOpsConcatenateErrors, Messages) {
  const auto& c = GetParam();
  EXPECT_EQ(error_message([&] { Concatenate(inputs_of(c.shapes), c.axis); }, c.kind), c.message);
}
// Shapes are compared with the running result, not with the first input. In the third case {2, 3}
// and {1, 3} have already grown to [3, 3] when [2, 4] is refused. A different number of axes gives
// the same message.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShapeOpsConcatenateErrors,
    ::testing::Values(
        JoinError{{}, 0, ErrorKind::InvalidShapeOperation, "cannot concatenate zero arrays"},
        JoinError{{{2, 3}},
                  2,
                  ErrorKind::InvalidShapeOperation,
                  "concat axis 2 out of bounds for arrays with ndim 2"},
        JoinError{{{2, 3}, {1, 3}, {2, 4}},
                  0,
                  ErrorKind::InvalidShapeOperation,
                  "cannot stack arrays of different shapes: [3, 3] != [2, 4]"},
        JoinError{{{2, 3}, {2}},
                  0,
                  ErrorKind::InvalidShapeOperation,
                  "cannot stack arrays of different shapes: [2, 3] != [2]"}));

TEST(ShapeOpsConcatenate, DtypeAndLengthErrors) {
  auto f64 = plain_from(std::vector<double>{1.0, 2.0}, U64s{2});
  EXPECT_EQ(error_message(
                [&] {
                  // The shapes agree, so the dtype is the only reason to refuse.
                  Concatenate({iota({2}), f64}, 0);
                },
                ErrorKind::UnsupportedDtype),
            "cannot stack arrays of different dtypes: i32 != f64");
  // Two lengths of 2^63 add up to 2^64, one more than a u64 can hold.
  const std::uint64_t half = std::uint64_t{1} << 63;
  // Repeating one stored value gives an array of this length without the memory for it. Only
  // construction is tested, so nothing is expanded.
  auto big = make_any<Broadcast>(iota({1}), U64s{half});
  EXPECT_EQ(error_message(
                [&] {
                  Concatenate({big, big}, 0);
                },
                ErrorKind::InvalidShapeOperation),
            "cannot concatenate: the length along axis 0 exceeds u64");
}

// ---- Stack

class ShapeOpsStackEvery : public ::testing::TestWithParam<std::size_t> {};
TEST_P(ShapeOpsStackEvery, MatchesReference) {
  const std::size_t axis = GetParam();
  const U64s shape{2, 3};
  std::vector<std::vector<std::int32_t>> values;
  Stack node(inputs_of({shape, shape, shape}, &values), axis);
  U64s want = shape;
  // The new axis is as long as the number of inputs: stacking at 1 turns (2, 3) into (2, 3, 3),
  // where the middle 3 counts inputs.
  want.insert(want.begin() + axis, 3);
  EXPECT_EQ(shape_of(node), want);
  std::vector<std::int32_t> expected(product(want));
  const DimDyn strides = contiguous_strides(shape, 1);
  for (std::uint64_t linear = 0; linear < expected.size(); ++linear) {
    std::uint64_t rest = linear;
    DimDyn p;
    p.resize(3);
    for (std::size_t k = 3; k-- > 0;) {
      p[k] = rest % want[k];
      rest /= want[k];
    }
    std::uint64_t offset = 0;
    // The index along the stacked axis selects the input, and the remaining indices locate the
    // element within it, so j moves on only for those. At axis 1, position (1, 2, 0) is offset 3
    // of input 2, whose value is 204.
    for (std::size_t k = 0, j = 0; k < 3; ++k) {
      if (k == axis) continue;
      offset += p[k] * strides[j++];
    }
    expected[linear] = values[p[axis]][offset];
  }
  expect_every_region(node, expected);
}
INSTANTIATE_TEST_SUITE_P(Axes, ShapeOpsStackEvery, ::testing::Values(0, 1, 2));

// The new axis gets block length 1 and the tag Any, placed between the first input's own blocks
// and tags.
TEST(ShapeOpsStack, LayoutAndDirectReads) {
  auto a = recorded({1, 4}, {1, 2}, {F, M});
  auto b = recorded({1, 4}, {1, 2}, {F, M});
  Stack node({a.any, b.any}, 1);
  EXPECT_EQ(shape_of(node), (U64s{1, 2, 4}));
  EXPECT_EQ(block_of(node), (U32s{1, 1, 2}));
  EXPECT_EQ(tags_of(node), (Tags{F, A, M}));
  EXPECT_EQ(node.spec().codec_spec, a.any.spec().codec_spec);
  ReadContext ctx;
  TestBuffer out(1 * 1 * 4 * 4);
  node.read_data(RegionVec{{0, 1}, {1, 2}, {0, 4}}.span(), out.span(), ctx);
  EXPECT_TRUE(a.calls->empty()) << "only the inputs in the region's range are read";
  ASSERT_EQ(b.calls->size(), 1u);
  // The stacked axis is removed from the region before it is passed on, since the input has only
  // two axes.
  EXPECT_EQ(b.calls->back(), (RegionVec{{0, 1}, {0, 4}}));
  // Appended last: axis equal to ndim.
  Stack last({iota({2}), iota({2})}, 1);
  EXPECT_EQ(shape_of(last), (U64s{2, 2}));
  // Each input is the vector 1, 2. Stacking along the last axis places equal elements side by
  // side, which gives rows of 1, 1 and 2, 2.
  expect_every_region(last, std::vector<std::int32_t>{1, 1, 2, 2});
  // 0-d inputs stack into a vector.
  Stack scalars({iota({}), iota({}), iota({})}, 0);
  expect_every_region(scalars, std::vector<std::int32_t>{1, 1, 1});
}

TEST(ShapeOpsStack, Errors) {
  EXPECT_EQ(error_message([&] { Stack({}, 0); }, ErrorKind::InvalidShapeOperation),
            "cannot stack zero arrays");
  EXPECT_EQ(error_message(
                [&] {
                  // Stacked inputs must match in every axis, so the comparison is with the common
                  // shape [2, 3], which does not grow as in a concatenation.
                  Stack({iota({2, 3}), iota({2, 3}), iota({3, 2})}, 0);
                },
                ErrorKind::InvalidShapeOperation),
            "cannot stack arrays of different shapes: [2, 3] != [3, 2]");
  auto f64 = plain_from(std::vector<double>{1.0, 2.0}, U64s{2});
  EXPECT_EQ(error_message(
                [&] {
                  Stack({iota({2}), f64}, 0);
                },
                ErrorKind::UnsupportedDtype),
            "cannot stack arrays of different dtypes: i32 != f64");
  EXPECT_EQ(error_message(
                [&] {
                  // An axis equal to the number of input axes is still allowed and appends at the
                  // end, so 2 is the first value refused for vectors.
                  Stack({iota({2}), iota({2})}, 2);
                },
                ErrorKind::InvalidShapeOperation),
            "axis out of bounds: axis 2 >= array ndim 1");
  // The parentheses make a shape of eight ones, not the shape (8, 1). The stacked axis would be
  // the ninth.
  EXPECT_EQ(error_message([&] { Stack({iota(U64s(8, 1))}, 0); }, ErrorKind::TooManyDimensions),
            "Too many dimensions: 9 (max=8)");
}

}  // namespace
