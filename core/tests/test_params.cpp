// Array parameters: setters, block-shape tuning, freezing, inheriting from a
// source node and the read-chunk shape.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error_fixtures.hpp"
#include "nuv/error.hpp"
#include "nuv/storage/any.hpp"
#include "nuv/storage/params.hpp"
#include "nuv/util/cpu_cache.hpp"

namespace {

using nuv::BlockShape;
using nuv::DimDyn;
using nuv::Dtype;
using nuv::DtypeScalarKind;
using nuv::Error;
using nuv::ErrorKind;
using nuv::codec::EncoderParams;
using nuv::codec::Filter;
using nuv::storage::ArrayParams;
using nuv::storage::ArraySpec;
using nuv::storage::ArraySpecOwned;
using nuv::storage::BlockShapeTag;
using nuv::storage::BlockShapeTags;
using nuv::test::expect_error;
using U64 = std::vector<std::uint64_t>;
using U32 = std::vector<std::uint32_t>;
using Tags = std::vector<BlockShapeTag>;

// A fixed cache size handed to tune(), so the expected shapes do not depend on the machine that
// runs the tests.
constexpr std::uint64_t kL1 = 32768;
constexpr auto F = BlockShapeTag::Fixed;
constexpr auto M = BlockShapeTag::MultipleOf;
constexpr auto A = BlockShapeTag::Any;

// Picks a dtype by item size alone, as the expected shapes depend on nothing else of it. Sizes
// other than 1, 2 and 4 give the 8-byte type.
Dtype dtype_of(std::uint16_t itemsize) {
  switch (itemsize) {
    case 1:
      return Dtype::scalar(DtypeScalarKind::U8);
    case 2:
      return Dtype::scalar(DtypeScalarKind::I16);
    case 4:
      return Dtype::scalar(DtypeScalarKind::F32);
    default:
      return Dtype::scalar(DtypeScalarKind::F64);
  }
}

// What a caller may give; unset optionals stay unset.
struct Given {
  std::optional<U32> block_shape = std::nullopt;
  std::optional<Tags> tags = std::nullopt;
  std::optional<std::uint64_t> block_size = std::nullopt;
  std::optional<std::uint64_t> read_size = std::nullopt;

  // Shape and tags go through the setters and their length check. The two sizes are assigned as
  // they are, so an unset one stays unset for tune() to complete.
  ArrayParams params() const {
    ArrayParams p;
    if (block_shape) p.set_block_shape(*block_shape);
    if (tags) p.set_block_shape_tag(*tags);
    p.block_size = block_size;
    p.read_size = read_size;
    return p;
  }
};

// The block shape must be set, as it is after a successful tune(); the optional is not checked
// here.
U32 block_of(const ArrayParams& p) {
  return U32(p.block_shape->begin(), p.block_shape->end());
}
Tags tags_of(const ArrayParams& p) {
  return Tags(p.block_shape_tag->begin(), p.block_shape_tag->end());
}

// Compares each field that tuning could touch, unset ones included, so a partial write cannot go
// unnoticed.
bool same_params(const ArrayParams& a, const ArrayParams& b) {
  return a.block_size == b.block_size && a.read_size == b.read_size &&
         a.block_shape == b.block_shape && a.block_shape_tag == b.block_shape_tag &&
         a.codec == b.codec;
}

// ---- tuning with an L1 size of 32768 bytes ----

struct TuneCase {
  std::string name;
  Given given;
  U64 shape;
  std::uint16_t itemsize;
  U32 block;
  std::uint64_t block_size;
  std::uint64_t read_size;
  Tags tags;
};

class ParamsTune : public testing::TestWithParam<TuneCase> {};

TEST_P(ParamsTune, Completes) {
  const TuneCase& c = GetParam();
  ArrayParams p = c.given.params();
  // The last axis is settled first and the earlier ones share what is left. In MultipleOfAndAny
  // 32768 bytes are 8192 items of 4 bytes, the last axis takes its 200 whole, 8192 / 200 leaves 40
  // rows, and the largest doubling of 16 within that is 32.
  p.tune(c.shape, dtype_of(c.itemsize), kL1);
  EXPECT_EQ(block_of(p), c.block);
  EXPECT_EQ(p.block_size, c.block_size);
  EXPECT_EQ(p.read_size, c.read_size);
  // Without tags from the caller each axis comes back as fixed, even where the extent was chosen
  // by tuning.
  EXPECT_EQ(tags_of(p), c.tags);
  // Tuning leaves the codec alone; a default is installed by select_codec() or when the parameters
  // are frozen.
  EXPECT_FALSE(p.codec.has_value());
}

// 32768 bytes hold 4096 items of 8 bytes. LastAxisWholeFirstRaised takes 1000 for the last axis,
// which leaves 4096 / 1000 = 4 rows, and the minimum of 64 wins over that. In CapRoundedToGranule
// sixteen budgets are 65536 items, 65536 / 1000 gives 65 rows, and the granule of 24 brings them
// down to 48. With a fixed shape and no block size given, the size follows from the shape: 16 * 8
// items of 4 bytes are 512.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParamsTune,
    testing::Values(
        TuneCase{"LastAxisWholeFirstRaised", {}, {1000, 1000}, 8, {64, 1000}, kL1, kL1, {F, F}},
        TuneCase{"MinimumBlockWinsOverBudget", {}, {1000000}, 8, {65536}, kL1, kL1, {F}},
        TuneCase{"SmallAxisWhole", {}, {100}, 8, {100}, kL1, kL1, {F}},
        TuneCase{"PaddingRejectsLargerMultiples", {}, {100000}, 1, {8192}, kL1, kL1, {F}},
        TuneCase{"ThreeAxes", {}, {5, 1000, 1000}, 2, {1, 64, 1000}, kL1, kL1, {F, F, F}},
        // A sixteenth of the first axis would be 1024 rows (32 MiB); 16 budgets stop it.
        TuneCase{"MinimumCappedAt16Budgets", {}, {8192, 4096}, 8, {16, 4096}, kL1, kL1, {F, F}},
        TuneCase{"LongFirstAxisCapped", {}, {65536, 2048}, 8, {32, 2048}, kL1, kL1, {F, F}},
        TuneCase{"CapFollowsBlockSize",
                 {std::nullopt, std::nullopt, 4096},
                 {1u << 20, 512},
                 8,
                 {16, 512},
                 4096,
                 kL1,
                 {F, F}},
        // The fixed last axis alone is 800000 bytes, past 16 budgets.
        TuneCase{"FixedAxisAloneForcesMore",
                 {U32{1, 100000}, Tags{A, F}},
                 {1000, 100000},
                 8,
                 {1, 100000},
                 kL1,
                 kL1,
                 {A, F}},
        TuneCase{"CapRoundedToGranule",
                 {U32{24, 1000}, Tags{M, F}},
                 {100000, 1000},
                 8,
                 {48, 1000},
                 kL1,
                 kL1,
                 {M, F}},
        TuneCase{"EmptyAxis", {}, {0, 7}, 8, {1, 7}, kL1, kL1, {F, F}},
        TuneCase{"ShortAxes", {}, {1, 1, 0}, 4, {1, 1, 1}, kL1, kL1, {F, F, F}},
        TuneCase{"ZeroDimensional", {}, {}, 8, {}, kL1, kL1, {}},
        TuneCase{"ZeroDimensionalGivenEmpty", {U32{}}, {}, 8, {}, 8, kL1, {}},
        TuneCase{"FixedKept", {U32{16, 8}}, {300, 200}, 4, {16, 8}, 512, kL1, {F, F}},
        TuneCase{"MultipleOfAndAny",
                 {U32{16, 8}, Tags{M, A}},
                 {300, 200},
                 4,
                 {32, 200},
                 kL1,
                 kL1,
                 {M, A}},
        TuneCase{
            "FixedEqualToAxis", {U32{300, 200}}, {300, 200}, 4, {300, 200}, 240000, kL1, {F, F}},
        TuneCase{"ExtentOneOnEmptyAxis", {U32{1, 7}}, {0, 7}, 8, {1, 7}, 56, kL1, {F, F}},
        TuneCase{"BlockSizeKeptWithFixedShape",
                 {U32{16, 8}, std::nullopt, 100},
                 {300, 200},
                 4,
                 {16, 8},
                 100,
                 kL1,
                 {F, F}},
        TuneCase{"BlockSizeIsTheBudget",
                 {std::nullopt, std::nullopt, 250},
                 {10, 100},
                 1,
                 {2, 100},
                 250,
                 kL1,
                 {F, F}},
        TuneCase{"ReadSizeKept",
                 {std::nullopt, std::nullopt, std::nullopt, 999},
                 {100},
                 8,
                 {100},
                 kL1,
                 999,
                 {F}},
        TuneCase{"ZeroSizesRaisedToOne", {U32{4}, std::nullopt, 0, 0}, {100}, 8, {4}, 1, 1, {F}},
        TuneCase{"MultipleOfOnShortAxis",
                 {U32{4, 50}, Tags{M, F}},
                 {1, 50},
                 8,
                 {1, 50},
                 kL1,
                 kL1,
                 {M, F}},
        TuneCase{"FixedAxisSharesBudget",
                 {U32{1, 10}, Tags{A, F}},
                 {1000, 10},
                 8,
                 {256, 10},
                 kL1,
                 kL1,
                 {A, F}}),
    [](const auto& info) { return info.param.name; });

// ---- tuning failures: exact texts, and nothing written back ----

struct TuneErrorCase {
  std::string name;
  Given given;
  U64 shape;
  std::uint16_t itemsize;
  ErrorKind kind;
  // The complete text. It quotes the shape as it stood when the check failed, which can include
  // extents that tuning had already chosen.
  std::string message;
};

class ParamsTuneError : public testing::TestWithParam<TuneErrorCase> {};

TEST_P(ParamsTuneError, FailsAndChangesNothing) {
  const TuneErrorCase& c = GetParam();
  ArrayParams p = c.given.params();
  // A copy taken before the call, since tune() works on the object itself.
  const ArrayParams before = p;
  expect_error([&] { p.tune(c.shape, dtype_of(c.itemsize), kL1); }, c.kind, c.message);
  // A failed call must leave no half-completed fields behind, so the caller can correct one
  // setting and try again.
  EXPECT_TRUE(same_params(p, before));
}

// Two such extents still multiply to less than 2^64, but a third overflows, which is what
// RunningProductOverflows needs.
constexpr std::uint32_t kU32Max = UINT32_MAX;
constexpr std::uint64_t kHuge = std::uint64_t{1} << 60;

// The cases also fix the order of the checks. In TagCountCheckedFirst both lists are too short and
// the tag count is the one reported. FixedPastAxisNextToAny shows [10, 5] although 4 was given,
// because the free axis is chosen before the fixed one is refused. The byte limit is exclusive:
// 2^29 items of 8 bytes are exactly 2^32 and fail.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParamsTuneError,
    testing::Values(
        TuneErrorCase{"NineAxes",
                      {},
                      U64(9, 2),
                      8,
                      ErrorKind::TooManyDimensions,
                      "Too many dimensions: 9 (max=8)"},
        TuneErrorCase{"TagsWithoutShape",
                      {std::nullopt, Tags{F, F}},
                      {10, 4},
                      8,
                      ErrorKind::InvalidArgument,
                      "block_shape_tag is specified but block_shape is not specified"},
        TuneErrorCase{"TagCount",
                      {U32{2, 2}, Tags{F}},
                      {10, 4},
                      8,
                      ErrorKind::InvalidArgument,
                      "ndim does not match block_shape_tag length: expected 2, got 1"},
        TuneErrorCase{"TagCountCheckedFirst",
                      {U32{2}, Tags{F}},
                      {10, 4},
                      8,
                      ErrorKind::InvalidArgument,
                      "ndim does not match block_shape_tag length: expected 2, got 1"},
        TuneErrorCase{"ShapeCount",
                      {U32{2, 2, 2}},
                      {10, 4},
                      8,
                      ErrorKind::InvalidArgument,
                      "ndim does not match block_shape length: expected 2, got 3"},
        TuneErrorCase{"ZeroExtent",
                      {U32{0, 4}},
                      {10, 4},
                      8,
                      ErrorKind::InvalidArgument,
                      "block_shape [0, 4] is invalid for array shape [10, 4]"},
        TuneErrorCase{"ExtentPastAxis",
                      {U32{11, 4}},
                      {10, 4},
                      8,
                      ErrorKind::InvalidArgument,
                      "block_shape [11, 4] is invalid for array shape [10, 4]"},
        TuneErrorCase{"ExtentPastEmptyAxis",
                      {U32{2}},
                      {0},
                      8,
                      ErrorKind::InvalidArgument,
                      "block_shape [2] is invalid for array shape [0]"},
        TuneErrorCase{"FixedPastAxisNextToAny",
                      {U32{4, 5}, Tags{A, F}},
                      {10, 4},
                      8,
                      ErrorKind::InvalidArgument,
                      "block_shape [10, 5] is invalid for array shape [10, 4]"},
        TuneErrorCase{"MultipleOfZero",
                      {U32{0, 4}, Tags{M, F}},
                      {10, 4},
                      8,
                      ErrorKind::InvalidArgument,
                      "block_shape [0, 4] is invalid for array shape [10, 4]"},
        // A zero fixed extent after the chosen axis would make the divisor 0.
        TuneErrorCase{"ZeroFixedBeforeChosen",
                      {U32{1, 0}, Tags{A, F}},
                      {10, 4},
                      8,
                      ErrorKind::InvalidArgument,
                      "block_shape [1, 0] is invalid for array shape [10, 4]"},
        TuneErrorCase{"RunningProductOverflows",
                      {U32{1, kU32Max, kU32Max, kU32Max}, Tags{A, F, F, F}},
                      {10, kU32Max, kU32Max, kU32Max},
                      1,
                      ErrorKind::InvalidArgument,
                      "block_shape [1, 4294967295, 4294967295, 4294967295] is invalid for array "
                      "shape [10, 4294967295, 4294967295, 4294967295]"},
        TuneErrorCase{"ChosenExtentPast32Bits",
                      {U32{1u << 30}, Tags{M}, UINT64_MAX},
                      {kHuge},
                      1,
                      ErrorKind::InvalidArgument,
                      "block_shape [1073741824] is invalid for array shape [1152921504606846976]"},
        TuneErrorCase{"BlockElementsPast32Bits",
                      {U32{65536, 65536}},
                      {65536, 65536},
                      1,
                      ErrorKind::InvalidArgument,
                      "block_shape [65536, 65536] with item size 1 gives blocks of 2^32 bytes or "
                      "more"},
        TuneErrorCase{"BlockBytesPast32Bits",
                      {U32{65536, 8192}},
                      {65536, 8192},
                      8,
                      ErrorKind::InvalidArgument,
                      "block_shape [65536, 8192] with item size 8 gives blocks of 2^32 bytes or "
                      "more"},
        TuneErrorCase{
            "BlockBytesExactly2Pow32",
            {U32{1u << 29}},
            {1u << 29},
            8,
            ErrorKind::InvalidArgument,
            "block_shape [536870912] with item size 8 gives blocks of 2^32 bytes or more"},
        TuneErrorCase{"HeuristicBlockPast32Bits",
                      {U32{1, 1}, Tags{A, A}, UINT64_MAX},
                      {kHuge, kHuge},
                      1,
                      ErrorKind::InvalidArgument,
                      "block_shape [1073741824, 1073741824] with item size 1 gives blocks of 2^32 "
                      "bytes or more"}),
    [](const auto& info) { return info.param.name; });

TEST(ParamsTuneLimits, LargestBlockAccepted) {
  // The largest blocks below the limit: 2^32 - 1 items of one byte, then 2^29 - 1 items of 8
  // bytes, which make 2^32 - 8 bytes. One more item in either would reach 2^32 and be refused.
  ArrayParams p = Given{U32{kU32Max}}.params();
  p.tune(U64{kU32Max}, dtype_of(1), kL1);
  EXPECT_EQ(p.block_size, kU32Max);
  ArrayParams q = Given{U32{(1u << 29) - 1}}.params();
  q.tune(U64{1u << 29}, dtype_of(8), kL1);
  EXPECT_EQ(q.block_size, (std::uint64_t{1} << 32) - 8);
}

// ---- the per-axis heuristic ----

struct HeuristicCase {
  std::string name;
  // The chosen extent grows from this unit: 1 for a free axis, the given extent for a multiple-of
  // axis.
  std::uint32_t granule;
  // Budget and divisor count items, not bytes. The divisor is the product of the extents already
  // settled, so budget / divisor is what remains for this axis: 4096 / 1024 leaves 4.
  std::uint64_t length, budget, divisor;
  std::uint32_t expected;
};

class ParamsBlockLen : public testing::TestWithParam<HeuristicCase> {};

TEST_P(ParamsBlockLen, Chooses) {
  const HeuristicCase& c = GetParam();
  // Called directly, without tune(), so the rule for one axis can be tested with budgets and
  // divisors that real shapes seldom produce.
  EXPECT_EQ(ArrayParams::block_len_heuristic(c.granule, c.length, c.budget, c.divisor), c.expected);
}

// For length 1000 and budget 500, 256 is taken: four blocks cover 1024, only 24 too many. For
// length 100000, blocks of 16384 would cover 114688 and waste too much, while thirteen of 8192
// cover 106496. With divisor 5000 nothing is left of 4096, but sixteen budgets allow 65536 / 5000
// = 13. Granule 10 under 95 doubles to 80.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParamsBlockLen,
    testing::Values(HeuristicCase{"EmptyAxis", 7, 0, 4096, 1, 1},
                    HeuristicCase{"UnitAxis", 7, 1, 4096, 1, 1},
                    HeuristicCase{"WholeAxisFits", 1, 1000, 4096, 1, 1000},
                    HeuristicCase{"MinimumWinsOverBudget", 1, 1000, 4096, 1024, 64},
                    HeuristicCase{"NoBudgetLeftCappedAt16Budgets", 1, 1000, 4096, 5000, 13},
                    HeuristicCase{"NothingPast16Budgets", 1, 1000, 4096, 1000000, 1},
                    HeuristicCase{"LargestMultipleWithLittlePadding", 1, 1000, 500, 1, 256},
                    HeuristicCase{"PaddingTooLarge", 1, 100000, 32768, 1, 8192},
                    HeuristicCase{"RoundedToGranule", 10, 1000, 95, 1, 80},
                    HeuristicCase{"BudgetCappedAt2Pow30", 1, std::uint64_t{1} << 40,
                                  std::uint64_t{1} << 62, 1, 1u << 30},
                    HeuristicCase{"MinimumIsGranuleTimes2Pow20", 16, std::uint64_t{1} << 40,
                                  std::uint64_t{1} << 21, 1, 1u << 24},
                    HeuristicCase{"MinimumCappedAt16Budgets", 16, std::uint64_t{1} << 40, 64, 1,
                                  1024},
                    HeuristicCase{"GranuleAboveCap", 1u << 31, 1000, UINT64_MAX, 1, 64}),
    [](const auto& info) { return info.param.name; });

// A zero divisor or granule would mean dividing by zero or growing from nothing, so both must
// raise an error, even when called without the checks of tune().
TEST(ParamsBlockLenErrors, RefusesZeroDivisorAndGranule) {
  EXPECT_THROW(ArrayParams::block_len_heuristic(1, 100, 100, 0), Error);
  EXPECT_THROW(ArrayParams::block_len_heuristic(0, 100, 100, 1), Error);
  // The length asks for a very large minimum, which is limited to the granule times 2^20. 2^30 *
  // 2^20 is 2^50, the number in the message, and it must be refused rather than cut to 32 bits.
  expect_error([] { ArrayParams::block_len_heuristic(1u << 30, kHuge, UINT64_MAX, 1); },
               ErrorKind::InvalidArgument, "block extent 1125899906842624 does not fit 32 bits");
}

// ---- setters ----

TEST(ParamsSetters, TooManyEntriesSetNothing) {
  ArrayParams p;
  // The length is checked before anything is stored, so the field stays unset after the error.
  expect_error([&] { p.set_block_shape(U32(9, 1)); }, ErrorKind::TooManyDimensions,
               "Too many dimensions: 9 (max=8)");
  expect_error([&] { p.set_block_shape_tag(Tags(9, A)); }, ErrorKind::TooManyDimensions,
               "Too many dimensions: 9 (max=8)");
  EXPECT_FALSE(p.block_shape.has_value());
  EXPECT_FALSE(p.block_shape_tag.has_value());
  // Eight axes is the limit itself and is accepted. The setters return the object, which allows
  // the chain.
  p.set_block_shape(U32(8, 2)).set_block_shape_tag(Tags(8, M));
  EXPECT_EQ(p.block_shape->size(), 8u);
  EXPECT_EQ(p.block_shape_tag->size(), 8u);
}

TEST(ParamsSetters, CodecInstallsDefaultOnce) {
  ArrayParams p;
  // With no codec set, the default one is installed, at level 3.
  p.select_codec();
  EXPECT_EQ(p.codec, EncoderParams{});
  EXPECT_EQ(p.codec->level, 3);
  // A second call must not put the default back over a level the caller has chosen.
  p.set_level(7).select_codec();
  EXPECT_EQ(p.codec->level, 7);

  ArrayParams q;
  const Filter filters[] = {Filter::BitShuffle};
  // Setting one part of an unset codec starts from the default, so the level is 3 although only
  // filters were given.
  q.set_filters(filters);
  EXPECT_EQ(q.codec->level, 3);
  EXPECT_EQ(q.codec->filters.size(), 1u);
  EXPECT_EQ(q.codec->filters[0], Filter::BitShuffle);
}

TEST(ParamsSetters, RefusedCodecSettingChangesNothing) {
  ArrayParams p;
  // 20 is the first level past the accepted range of 0 to 19.
  expect_error([&] { p.set_level(20); }, ErrorKind::InvalidArgument,
               "Codec level must be between 0 and 19");
  // The failed call must not leave a default codec behind, because a codec that is set would later
  // block inheriting one from a source.
  EXPECT_FALSE(p.codec.has_value());
  const std::vector<Filter> five(5, Filter::ByteShuffle);
  expect_error([&] { p.set_filters(five); }, ErrorKind::InvalidArgument,
               "At most 4 filters are supported");
  EXPECT_FALSE(p.codec.has_value());
  p.set_level(9);
  // The same error on a codec that exists: the earlier level 9 has to survive.
  expect_error([&] { p.set_level(20); }, ErrorKind::InvalidArgument,
               "Codec level must be between 0 and 19");
  EXPECT_EQ(p.codec->level, 9);
}

TEST(ParamsTagText, Spellings) {
  EXPECT_EQ(nuv::storage::block_shape_tag_text(F), "fixed");
  EXPECT_EQ(nuv::storage::block_shape_tag_text(M), "multiple-of");
  EXPECT_EQ(nuv::storage::block_shape_tag_text(A), "any");
}

// ---- freezing ----

TEST(ParamsIntoSpec, FreezesTunedCopy) {
  ArrayParams p = Given{U32{16, 8}}.params();
  p.set_level(5);
  // Freezing completes a copy of the parameters and then builds the spec from it, so the same
  // parameters can be frozen again for another shape or dtype.
  const ArraySpecOwned owned = p.into_spec(U64{300, 200}, dtype_of(4));
  EXPECT_FALSE(p.block_size.has_value());  // the caller's parameters are untouched
  const ArraySpec spec = owned.spec();
  // Derived from the fixed shape: 16 * 8 items of 4 bytes.
  EXPECT_EQ(spec.block_size(), 512u);
  // No cache size is passed to into_spec(), so the value measured on this machine is expected
  // instead of the fixed one used above.
  EXPECT_EQ(spec.read_size(), nuv::cpu_cache::cache_sizes().l1);
  EXPECT_EQ(spec.block_shape(), (BlockShape{16, 8}));
  EXPECT_EQ(spec.block_shape_tag(), (BlockShapeTags{F, F}));
  EXPECT_EQ(spec.codec().level, 5);
}

TEST(ParamsIntoSpec, DefaultCodecWhenUnset) {
  // Empty parameters are enough to freeze: the short axis is taken whole and the codec falls back
  // to the default.
  const ArraySpecOwned owned = ArrayParams{}.into_spec(U64{10}, dtype_of(8));
  EXPECT_EQ(owned.codec_spec().codec, EncoderParams{});
  EXPECT_EQ(owned.layout().block_shape, (BlockShape{10}));
}

TEST(ParamsIntoSpec, PropagatesTuneError) {
  // The message is the one from tune(), passed on without change.
  expect_error([] { Given{U32{11}}.params().into_spec(U64{10}, dtype_of(8)); },
               ErrorKind::InvalidArgument, "block_shape [11] is invalid for array shape [10]");
}

TEST(ParamsIntoSpec, CopyOwnsItsCodecSpec) {
  const ArraySpecOwned a = ArrayParams{}.into_spec(U64{10, 10}, dtype_of(8));
  const ArraySpecOwned b = a;
  // The addresses must differ: a copy that shared its codec settings would depend on the object it
  // was made from. The checks below then compare the contents.
  EXPECT_NE(&a.codec_spec(), &b.codec_spec());
  EXPECT_EQ(a.codec_spec().block_size, b.codec_spec().block_size);
  EXPECT_EQ(a.codec_spec().read_size, b.codec_spec().read_size);
  EXPECT_EQ(a.codec_spec().codec, b.codec_spec().codec);
  EXPECT_EQ(a.layout().block_shape, b.layout().block_shape);
}

TEST(ParamsDefaultLeafSpec, AnyTagsOnEveryAxis) {
  const std::uint64_t l1 = nuv::cpu_cache::cache_sizes().l1;
  // Leaves are tagged any and not fixed, so their shape is only a suggestion that tuning may
  // replace.
  const ArraySpecOwned spec = nuv::storage::default_leaf_spec(U64{1000, 3}, dtype_of(8));
  EXPECT_EQ(spec.layout().block_shape_tag, (BlockShapeTags{A, A}));
  // Only the short axis is checked, as it fits whole. The extent of the first one depends on the
  // cache size of the machine.
  EXPECT_EQ(spec.layout().block_shape[1], 3u);
  EXPECT_EQ(spec.codec_spec().block_size, l1);
  EXPECT_EQ(spec.codec_spec().read_size, l1);

  // Without axes the shape and the tags are empty, and that is not an error.
  const ArraySpecOwned scalar = nuv::storage::default_leaf_spec(U64{}, dtype_of(8));
  EXPECT_TRUE(scalar.layout().block_shape.empty());
  EXPECT_TRUE(scalar.layout().block_shape_tag.empty());
}

TEST(ParamsDefaultLeafSpec, RefusesNineAxes) {
  // The limit on the number of axes holds here too, although no block shape was given by a caller.
  expect_error([] { nuv::storage::default_leaf_spec(U64(9, 1), dtype_of(8)); },
               ErrorKind::TooManyDimensions, "Too many dimensions: 9 (max=8)");
}

// ---- inheriting from a source node ----

// A node that only reports its shape, dtype and spec.
class SpecOnlyNode final : public nuv::storage::ArrayStorage {
 public:
  SpecOnlyNode(U64 shape, Dtype dtype, ArraySpecOwned spec)
      : shape_(std::move(shape)), dtype_(std::move(dtype)), spec_(std::move(spec)) {}
  // Throws on purpose: inheriting parameters must look at the spec alone, so an attempt to read
  // the source fails the test.
  void read_data(nuv::storage::Region, std::span<std::byte>,
                 nuv::storage::ReadContext&) const override {
    throw std::logic_error("SpecOnlyNode is not readable");
  }
  std::span<const std::uint64_t> shape() const override { return shape_; }
  const Dtype& dtype() const override { return dtype_; }
  ArraySpec spec() const override { return spec_.spec(); }

 private:
  U64 shape_;
  Dtype dtype_;
  // Owned by the node, and the source of what spec() returns.
  ArraySpecOwned spec_;
};

// Builds a source whose settings are easy to recognise. Level 11 is not the default 3, and 1234
// and 5678 are no sizes that tuning would choose, so an inherited value cannot be confused with a
// computed one.
nuv::storage::ArrayStorageAny source_with(const U64& shape, const BlockShape& block,
                                          const BlockShapeTags& tags) {
  EncoderParams codec;
  codec.set_level(11);
  ArraySpecOwned spec({1234, 5678, codec}, {block, tags});
  return nuv::storage::make_any<SpecOnlyNode>(shape, dtype_of(4), std::move(spec));
}

TEST(ParamsFillUnset, FillsEveryUnsetField) {
  const auto source = source_with(U64{300, 200}, BlockShape{30, 20}, BlockShapeTags{A, M});
  ArrayParams p;
  // Nothing is set beforehand, so shape and tags both come from the source and still belong
  // together.
  p.fill_unset_from_storage(source);
  EXPECT_EQ(p.block_size, 1234u);
  EXPECT_EQ(p.read_size, 5678u);
  EXPECT_EQ(p.block_shape, (BlockShape{30, 20}));
  EXPECT_EQ(p.block_shape_tag, (BlockShapeTags{A, M}));
  EXPECT_EQ(p.codec->level, 11);
}

TEST(ParamsFillUnset, KeepsFieldsAlreadySet) {
  const auto source = source_with(U64{300, 200}, BlockShape{30, 20}, BlockShapeTags{A, M});
  // Each field differs from the source, so a field that was overwritten would show.
  ArrayParams p = Given{U32{16, 8}, Tags{F, M}, 64, 128}.params();
  p.set_level(2);
  p.fill_unset_from_storage(source);
  EXPECT_EQ(p.block_size, 64u);
  EXPECT_EQ(p.read_size, 128u);
  EXPECT_EQ(p.block_shape, (BlockShape{16, 8}));
  EXPECT_EQ(p.block_shape_tag, (BlockShapeTags{F, M}));
  EXPECT_EQ(p.codec->level, 2);
}

TEST(ParamsFillUnset, TagsGivenAloneTakeSourceShape) {
  const auto source = source_with(U64{300, 200}, BlockShape{30, 20}, BlockShapeTags{F, F});
  // Tags without a shape are refused by tune(). The source supplies the shape they need, and the
  // caller's tags win over its fixed ones.
  ArrayParams p = Given{std::nullopt, Tags{M, A}}.params();
  p.fill_unset_from_storage(source);
  EXPECT_EQ(p.block_shape, (BlockShape{30, 20}));
  EXPECT_EQ(p.block_shape_tag, (BlockShapeTags{M, A}));
}

// A plain view carries Any tags; a caller's block shape must not be replaced
// by the heuristic because of them.
TEST(ParamsFillUnset, CallersShapeWithoutTagsStaysFixed) {
  const auto source = source_with(U64{300, 200}, BlockShape{1, 1}, BlockShapeTags{A, A});
  ArrayParams p = Given{U32{16, 8}}.params();
  p.fill_unset_from_storage(source);
  // The tags are left out because the shape came from the caller; the source's tags describe
  // another shape.
  EXPECT_FALSE(p.block_shape_tag.has_value());
  // Tuning now sees a shape without tags and treats each axis as fixed.
  p.tune(U64{300, 200}, dtype_of(4), kL1);
  EXPECT_EQ(block_of(p), (U32{16, 8}));
  EXPECT_EQ(tags_of(p), (Tags{F, F}));
  // The block size was still inherited, and tune() keeps it instead of deriving 16 * 8 * 4 = 512.
  EXPECT_EQ(p.block_size, 1234u);
}

// ---- read-chunk shape ----

struct ReadShapeCase {
  std::string name;
  BlockShape block;
  // In bytes. Divided by the item size it gives the number of items a read chunk should hold.
  std::uint64_t read_size;
  // The chunk stays within bound, the extents of the region; full holds the extents of the whole
  // array.
  U64 bound, full;
  std::uint16_t itemsize;
  // The range of axes to scale, with end excluded.
  std::size_t begin, end;
  U64 expected;
};

class ParamsReadShape : public testing::TestWithParam<ReadShapeCase> {};

TEST_P(ParamsReadShape, Scales) {
  const ReadShapeCase& c = GetParam();
  BlockShapeTags tags;
  // One tag per axis of the block shape, which can have more axes than the region being read.
  tags.resize(c.block.size(), F);
  const ArraySpecOwned owned({1, c.read_size, EncoderParams{}}, {c.block, tags});
  // The cache plays no part here: the target comes from the read size stored in the spec.
  const DimDyn read = owned.spec().read_shape_heuristic_with_scale_order(
      c.bound, c.full, c.itemsize, c.begin, c.end);
  EXPECT_EQ(U64(read.begin(), read.end()), c.expected);
}

// 7999 bytes hold 999 items of 8 bytes; the last axis takes 100, and 999 / 100 leaves 9 rows. A
// read size of 3 bytes is less than one item, so the target is raised to 1 and the 4 by 4 block
// shrinks to single items. In FullExtentForSpanningAxis the chunk covers the 100 items of the
// bound and so takes the full 1000: 4 * 1000 still fits the target of 10000.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParamsReadShape,
    testing::Values(
        ReadShapeCase{
            "TargetInElements", {64, 64}, 800, {1000, 1000}, {1000, 1000}, 8, 0, 2, {8, 8}},
        ReadShapeCase{"TargetRoundsDown", {1, 1}, 7999, {100, 100}, {100, 100}, 8, 0, 2, {9, 100}},
        ReadShapeCase{
            "ReadSizeBelowItemSizeTargetsOne", {4, 4}, 3, {10, 10}, {10, 10}, 8, 0, 2, {1, 1}},
        ReadShapeCase{
            "ItemSizeZeroCountsAsOne", {1, 1}, 1000, {100, 100}, {100, 100}, 0, 0, 2, {10, 100}},
        ReadShapeCase{
            "FirstExtentsOfBlockShape", {4, 4, 4}, 8000, {100, 100}, {100, 100}, 8, 0, 2, {8, 100}},
        ReadShapeCase{
            "FullExtentForSpanningAxis", {1, 1}, 80000, {4, 100}, {4, 1000}, 8, 0, 2, {4, 1000}}),
    [](const auto& info) { return info.param.name; });

}  // namespace

// Leaves are only read, in chunks scaled from read_size, so a layout whose
// heuristic blocks would be too large to encode must not stop them being made.
TEST(ParamsTuneLimits, LeafSpecKeepsHugeHeuristicLayout) {
  // Three axes of 16384 items each, 2^45 bytes in f64, with the shape left to the heuristic.
  const std::uint64_t shape[] = {1u << 14, 1u << 14, 1u << 14};
  const nuv::storage::ArraySpecOwned spec =
      nuv::storage::default_leaf_spec(shape, nuv::Dtype::scalar(nuv::DtypeScalarKind::F64));
  // Returning at all is the point of the test. The extents depend on the cache size, so only the
  // number of axes is compared.
  EXPECT_EQ(spec.layout().block_shape.size(), 3u);
}
