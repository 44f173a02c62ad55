// Dispatch: the admission tables under the three cast kinds, operand ranks and
// names, the entry each call of the arithmetic tables takes, and every error.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dispatch_fixtures.hpp"
#include "error_fixtures.hpp"
#include "nuv/ops/op2/arith.hpp"
#include "nuv/ops/registry.hpp"

using namespace nuv;
using namespace nuv::test;
using namespace nuv::ops::common;
namespace op2 = nuv::ops::op2;

namespace {

// Rows: the 19 operand classes; columns: target kinds by code (i8 .. bool).
struct AdmissionRow {
  // Also compared with a dtype's text in DispatchRank, so the row of a plain kind must spell its
  // label exactly as Dtype::text() does. The weak labels match no dtype text.
  const char* label;
  // Written as {rank, precision}. Ranks run bool 0, unsigned 1, signed 2, float 3, complex 4.
  // Precisions 0 to 3 mean 8 to 64 bits and 4 marks a weak operand, so {1, 2} is u32; for complex
  // it is the width of one part.
  RankPrecision operand;
  // Both patterns hold 14 characters, and the position is the kind's numeric code: a 'y' at
  // position 4 admits u8. Renumbering DtypeScalarKind would make these strings wrong.
  const char* exact;
  const char* safe;
};

// The u16 row under Safe admits i32 and i64 but not i16, u16 and wider, then f32, f64 and both
// complex kinds but not f16. Safe still lets i64 go to f64, which can't hold each 64-bit integer
// exactly. A weak signed operand reaches i8 as well as i64, yet no unsigned kind.
constexpr AdmissionRow kRows[] = {
    {"bool", {0, 0}, "-------------y", "yyyyyyyyyyyyyy"},
    {"weak bool", {0, 4}, "-------------y", "yyyyyyyyyyyyyy"},
    {"u8", {1, 0}, "----y---------", "-yyyyyyyyyyyy-"},
    {"u16", {1, 1}, "-----y--------", "--yy-yyy-yyyy-"},
    {"u32", {1, 2}, "------y-------", "---y--yy--y-y-"},
    {"u64", {1, 3}, "-------y------", "-------y--y-y-"},
    {"weak unsigned", {1, 4}, "----yyyy------", "yyyyyyyyyyyyy-"},
    {"i8", {2, 0}, "y-------------", "yyyy----yyyyy-"},
    {"i16", {2, 1}, "-y------------", "-yyy-----yyyy-"},
    {"i32", {2, 2}, "--y-----------", "--yy------y-y-"},
    {"i64", {2, 3}, "---y----------", "---y------y-y-"},
    {"weak signed", {2, 4}, "yyyy----------", "yyyy----yyyyy-"},
    {"f16", {3, 1}, "--------y-----", "--------yyyyy-"},
    {"f32", {3, 2}, "---------y----", "---------yyyy-"},
    {"f64", {3, 3}, "----------y---", "----------y-y-"},
    {"weak float", {3, 4}, "--------yyy---", "--------yyyyy-"},
    {"Complex<f32>", {4, 2}, "-----------y--", "-----------yy-"},
    {"Complex<f64>", {4, 3}, "------------y-", "------------y-"},
    {"weak complex", {4, 4}, "-----------yy-", "-----------yy-"},
};

std::string admitted_row(CastKind kind, RankPrecision operand) {
  std::string out;
  for (int t = 0; t < kScalarKindCount; ++t)
    out += is_cast_allowed(kind, operand, static_cast<DtypeScalarKind>(t)) ? 'y' : '-';
  return out;
}

TEST(DispatchAdmission, MatchesTheTablesForEveryOperandAndTarget) {
  for (const AdmissionRow& row : kRows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(admitted_row(CastKind::Exact, row.operand), row.exact);
    EXPECT_EQ(admitted_row(CastKind::Safe, row.operand), row.safe);
    // Unsafe depends on the rank alone in these rows: complex operands reach the two complex kinds
    // and bool, positions 11 to 13, and the other ranks reach all 14 kinds.
    const bool complex = row.operand.rank == kRankComplex;
    EXPECT_EQ(admitted_row(CastKind::Unsafe, row.operand),
              complex ? "-----------yyy" : "yyyyyyyyyyyyyy");
  }
}

TEST(DispatchAdmission, OutOfRangeOperandsAreNeverAdmitted) {
  for (CastKind kind : {CastKind::Exact, CastKind::Safe, CastKind::Unsafe}) {
    // Refusal has to hold even under Unsafe, the loosest cast. The second case fails on precision
    // alone: 5 is one past the weak code 4.
    EXPECT_EQ(admitted_row(kind, {kRankNotScalar, 0}), "--------------");
    EXPECT_EQ(admitted_row(kind, {kRankSigned, 5}), "--------------");
  }
  // Codes past Unsafe count as Unsafe.
  EXPECT_TRUE(is_cast_allowed(static_cast<CastKind>(7), {kRankFloat, 3}, DtypeScalarKind::I8));
}

TEST(DispatchRank, KindsAndNonPlainDtypes) {
  // Every kind's rank row is the one its dtype text names in the tables.
  for (int k = 0; k < kScalarKindCount; ++k) {
    const auto kind = static_cast<DtypeScalarKind>(k);
    const RankPrecision rp = dtype_rank_precision(Dtype::scalar(kind));
    bool found = false;
    // Label and rank must match within one row; checked separately, a kind could pass with another
    // row's rank.
    for (const AdmissionRow& row : kRows)
      found |= row.label == Dtype::scalar(kind).text() && row.operand == rp;
    EXPECT_TRUE(found) << Dtype::scalar(kind).text();
  }
  Dtype inner = Dtype::scalar(DtypeScalarKind::F32);
  const std::uint16_t inner_shape[] = {2};
  // An inner shape takes the float rank away from this f32. The check after it shows the same for
  // an i32 whose alignment is raised from 4 to 8, though its kind and size stay as they were.
  inner.set_shape(inner_shape);
  EXPECT_EQ(dtype_rank_precision(inner).rank, kRankNotScalar);
  EXPECT_EQ(
      dtype_rank_precision(Dtype::scalar(DtypeScalarKind::I32).with_alignment(Alignment::of(8)))
          .rank,
      kRankNotScalar);
}

// lower_all_weak edits the array in place. With no sized operand to set the width, weak numbers
// drop from precision 4 to 3, which is why int + int gives i64 and not i8.
TEST(DispatchRank, AllWeakOperandsCountAs64BitExceptBool) {
  RankPrecision ops[] = {{kRankBool, 4}, {kRankSigned, 4}, {kRankFloat, 4}};
  lower_all_weak(ops);
  EXPECT_EQ(ops[0], (RankPrecision{kRankBool, 4}));
  EXPECT_EQ(ops[1], (RankPrecision{kRankSigned, 3}));
  EXPECT_EQ(ops[2], (RankPrecision{kRankFloat, 3}));
  // One sized operand, here u8, switches the lowering off, so the int can still adapt to its
  // partner. Lowered to 64 bits, it would turn u8 + int into i64 instead of i16.
  RankPrecision mixed[] = {{kRankSigned, 4}, {kRankUnsigned, 0}};
  lower_all_weak(mixed);
  EXPECT_EQ(mixed[0].precision, 4);
}

TEST(DispatchNames, ScalarNamesByCategoryAndPrecision) {
  // Indexed as [rank][precision]. Pairs without a real type still get a name: float has no 8-bit
  // form here, and complex starts at precision 2, whose parts are f32.
  const char* expected[5][5] = {
      {"bool", "bool", "bool", "bool", "bool"},
      {"u8", "u16", "u32", "u64", "uint"},
      {"i8", "i16", "i32", "i64", "int"},
      {"float<?>", "f16", "f32", "f64", "float"},
      {"Complex<?>", "Complex<?>", "Complex<f32>", "Complex<f64>", "Complex"},
  };
  for (std::uint8_t r = 0; r < 5; ++r)
    for (std::uint8_t p = 0; p < 5; ++p)
      EXPECT_EQ(scalar_operand_name({r, p}), expected[r][p]);
}

// ---- The entry each call takes, over operands described by short names:
// a kind text is an array of three items, "int", "uint", "float", "complex"
// and "True" are Python numbers, "np.<kind>" a NumPy scalar.

const std::uint64_t kShape3[] = {3};

DtypeScalarKind kind_named(std::string_view text) {
  for (int k = 0; k < kScalarKindCount; ++k)
    if (scalar_kind_info(static_cast<DtypeScalarKind>(k)).text == text)
      return static_cast<DtypeScalarKind>(k);
  contract_violation("unknown kind text");
}

// Python numbers become weak operands of the given shape and np. names become scalars of that
// shape. Plain kind texts ignore the argument and take three items. The five Python names must be
// tested first, because kind_named would find none of them.
TestOperand operand(std::string_view text, std::span<const std::uint64_t> shape) {
  if (text == "int") return weak_operand<std::int64_t>(2, kRankSigned, shape);
  if (text == "uint") return weak_operand<std::uint64_t>(1ull << 63, kRankUnsigned, shape);
  if (text == "float") return weak_operand<double>(2.5, kRankFloat, shape);
  if (text == "complex") return weak_operand(Complex<double>{0, 1}, kRankComplex, shape);
  if (text == "True") return weak_operand(true, kRankBool, shape);
  const bool numpy_scalar = text.starts_with("np.");
  const DtypeScalarKind kind = kind_named(numpy_scalar ? text.substr(3) : text);
  auto one = storage::Scalar::make<std::uint8_t>(1, numpy_scalar ? shape : kShape3);
  TestOperand out{*ops::cast::cast_to(std::move(one), Dtype::scalar(kind)), std::nullopt};
  // Gives the scalar a definite rank: np.u8 becomes {1, 0} and not weak. That is why power(u8,
  // np.u8) stays u8 while power(u8, int) becomes f32.
  if (numpy_scalar) out.scalar = kind_rank_precision(kind);
  return out;
}

// Must list the same scalar names as operand(). A Python name added only there would count as an
// array here and force the three-item shape on two scalars.
bool is_array_text(std::string_view text) {
  return !(text == "int" || text == "uint" || text == "float" || text == "complex" ||
           text == "True" || text.starts_with("np."));
}

ArrayStorageAny dispatch_named(const OpDescriptor<2>& table, std::string_view a,
                               std::string_view b) {
  // Binary nodes refuse operands of unequal shape, so a scalar beside an array is built with the
  // array's shape {3}. Two scalars get the empty shape and run as zero-dimensional operands.
  const bool any_array = is_array_text(a) || is_array_text(b);
  const std::span<const std::uint64_t> shape =
      any_array ? std::span<const std::uint64_t>(kShape3) : std::span<const std::uint64_t>();
  return dispatch_args(table, std::array<TestOperand, 2>{operand(a, shape), operand(b, shape)},
                       NoExtra{});
}

struct ChoiceCase {
  const OpDescriptor<2>& (*table)();
  const char* a;
  const char* b;
  const char* result;
};

TEST(DispatchChoice, FirstAdmittingEntryFixesTheResultType) {
  using namespace op2;
  // The first entry that admits both operands wins. For i8 + u8, the u8 entry refuses i8, the i8
  // entry refuses u8, and i16 takes both. For i32 + f32, no integer entry takes f32 and the f32
  // entry refuses i32, so the choice falls on f64. For bool + int, the u8 entry refuses a signed
  // operand and i8 is taken, while bool + bool stops at u8. Reordering entries can therefore
  // change results even when the set stays the same.
  const ChoiceCase cases[] = {
      {nuv::ops::dispatch_table<"add", 2>, "u8", "i32", "i32"},
      {nuv::ops::dispatch_table<"add", 2>, "i8", "u8", "i16"},
      {nuv::ops::dispatch_table<"add", 2>, "i32", "f32", "f64"},
      {nuv::ops::dispatch_table<"add", 2>, "f16", "f32", "f32"},
      {nuv::ops::dispatch_table<"add", 2>, "i16", "f16", "f32"},
      {nuv::ops::dispatch_table<"add", 2>, "u8", "f16", "f16"},
      {nuv::ops::dispatch_table<"add", 2>, "u64", "i64", "f64"},
      {nuv::ops::dispatch_table<"add", 2>, "Complex<f32>", "f64", "Complex<f64>"},
      {nuv::ops::dispatch_table<"add", 2>, "bool", "bool", "u8"},
      {nuv::ops::dispatch_table<"add", 2>, "u8", "int", "i16"},
      {nuv::ops::dispatch_table<"subtract", 2>, "u8", "int", "i16"},
      {nuv::ops::dispatch_table<"add", 2>, "u16", "int", "i32"},
      {nuv::ops::dispatch_table<"add", 2>, "u32", "int", "i64"},
      {nuv::ops::dispatch_table<"add", 2>, "u64", "int", "f64"},
      {nuv::ops::dispatch_table<"add", 2>, "i8", "int", "i8"},
      {nuv::ops::dispatch_table<"add", 2>, "bool", "int", "i8"},
      {nuv::ops::dispatch_table<"add", 2>, "bool", "float", "f16"},
      {nuv::ops::dispatch_table<"add", 2>, "u8", "uint", "u8"},
      {nuv::ops::dispatch_table<"multiply", 2>, "i8", "float", "f16"},
      {nuv::ops::dispatch_table<"multiply", 2>, "i16", "float", "f32"},
      {nuv::ops::dispatch_table<"multiply", 2>, "i32", "float", "f64"},
      {nuv::ops::dispatch_table<"multiply", 2>, "f32", "float", "f32"},
      {nuv::ops::dispatch_table<"add", 2>, "f16", "int", "f16"},
      {nuv::ops::dispatch_table<"add", 2>, "f32", "complex", "Complex<f32>"},
      {nuv::ops::dispatch_table<"add", 2>, "f64", "Complex<f32>", "Complex<f64>"},
      {nuv::ops::dispatch_table<"add", 2>, "int", "int", "i64"},
      {nuv::ops::dispatch_table<"add", 2>, "True", "True", "u8"},
      {nuv::ops::dispatch_table<"add", 2>, "True", "int", "i64"},
      {nuv::ops::dispatch_table<"add", 2>, "int", "float", "f64"},
      {nuv::ops::dispatch_table<"divide", 2>, "u8", "int", "f16"},
      {nuv::ops::dispatch_table<"divide", 2>, "i8", "i8", "f16"},
      {nuv::ops::dispatch_table<"divide", 2>, "i16", "i16", "f32"},
      {nuv::ops::dispatch_table<"divide", 2>, "i32", "int", "f64"},
      {nuv::ops::dispatch_table<"divide", 2>, "bool", "bool", "f16"},
      {nuv::ops::dispatch_table<"divide", 2>, "int", "int", "f64"},
      {nuv::ops::dispatch_table<"floor_divide", 2>, "u8", "int", "i16"},
      {nuv::ops::dispatch_table<"floor_divide", 2>, "i32", "int", "i32"},
      {nuv::ops::dispatch_table<"floor_divide", 2>, "bool", "bool", "u8"},
      {nuv::ops::dispatch_table<"floor_divide", 2>, "int", "int", "i64"},
      {nuv::ops::dispatch_table<"floor_divide", 2>, "u64", "np.u64", "u64"},
      {nuv::ops::dispatch_table<"power", 2>, "u8", "np.u8", "u8"},
      {nuv::ops::dispatch_table<"power", 2>, "i32", "np.u32", "i32"},
      {nuv::ops::dispatch_table<"power", 2>, "i8", "u8", "i8"},
      {nuv::ops::dispatch_table<"power", 2>, "u8", "int", "f32"},
      {nuv::ops::dispatch_table<"power", 2>, "f16", "int", "f32"},
      {nuv::ops::dispatch_table<"power", 2>, "f32", "int", "f32"},
      {nuv::ops::dispatch_table<"power", 2>, "i8", "i8", "f32"},
      {nuv::ops::dispatch_table<"power", 2>, "i32", "int", "f64"},
      {nuv::ops::dispatch_table<"power", 2>, "i64", "int", "f64"},
      {nuv::ops::dispatch_table<"power", 2>, "i32", "i32", "f64"},
      {nuv::ops::dispatch_table<"power", 2>, "u32", "i32", "f64"},
      {nuv::ops::dispatch_table<"power", 2>, "u8", "u64", "f64"},
      {nuv::ops::dispatch_table<"power", 2>, "f32", "f64", "f64"},
      {nuv::ops::dispatch_table<"power", 2>, "int", "int", "f64"},
      {nuv::ops::dispatch_table<"power", 2>, "int", "float", "f64"},
      {nuv::ops::dispatch_table<"power", 2>, "float", "int", "f64"},
  };
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(fmt::format("{}({}, {})", c.table().name, c.a, c.b));
    // Only the dtype of the node is checked and its items are not read, so these cases test the
    // choice of entry and not the arithmetic.
    const ArrayStorageAny node = dispatch_named(c.table(), c.a, c.b);
    EXPECT_EQ(node.dtype().text(), c.result);
  }
}

TEST(DispatchChoice, PowerEntriesKeepTheExponentType) {
  // (f32, i32) is taken for an f32 base and an int: the exponent stays i32.
  const auto& table = nuv::ops::dispatch_table<"power", 2>();
  // Stands for an f32 and a Python int. Calling choose directly exposes the operand types of the
  // entry; the dtype of a finished node tells only the result, f32.
  const RankPrecision ranks[] = {{kRankFloat, 2}, {kRankSigned, 4}};
  const auto* entry = table.choose({ranks[0], ranks[1]});
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->operands[1].scalar_kind, DtypeScalarKind::I32);
  // Pins the table sizes, so an entry added or dropped is noticed even when no case selects it.
  EXPECT_EQ(table.entries.size(), 12u);
  EXPECT_EQ((nuv::ops::dispatch_table<"add", 2>()).entries.size(), 13u);
  EXPECT_EQ((nuv::ops::dispatch_table<"divide", 2>()).entries.size(), 5u);
  EXPECT_EQ((nuv::ops::dispatch_table<"floor_divide", 2>()).entries.size(), 8u);
}

TEST(DispatchChoice, AnArrayOfTheEntryTypeMeetsANarrowedConstant) {
  // i32 + int: the entry is (i32, i32); the i64 constant is narrowed.
  TestOperand a = array_operand<std::int32_t>({1, 2, 3});
  // The constant carries shape {3} to match the array. Its i64 storage must not widen the result:
  // a sized i64 operand would push the choice to the i64 entry.
  const ArrayStorageAny sum =
      dispatch_args(nuv::ops::dispatch_table<"add", 2>(),
                    std::array<TestOperand, 2>{
                        std::move(a), weak_operand<std::int64_t>(1000, kRankSigned, kShape3)},
                    NoExtra{});
  storage::ReadContext ctx;
  EXPECT_EQ(items_of<std::int32_t>(read_all(sum, ctx)),
            (std::vector<std::int32_t>{1001, 1002, 1003}));
}

TEST(DispatchChoice, WeakScalarsAreNarrowedToTheEntryType) {
  // i8 + 1000: the entry is (i8, i8) and 1000 keeps its low 8 bits, -24.
  const ArrayStorageAny sum = dispatch_args(
      nuv::ops::dispatch_table<"add", 2>(),
      std::array<TestOperand, 2>{array_operand<std::int8_t>({0, 24, 100}),
                                 weak_operand<std::int64_t>(1000, kRankSigned, kShape3)},
      NoExtra{});
  storage::ReadContext ctx;
  EXPECT_EQ(sum.dtype().text(), "i8");
  // 1000 is 3 * 256 + 232, and 232 read as a signed byte is 232 - 256 = -24. The sums 0 - 24, 24 -
  // 24 and 100 - 24 all fit i8, so no second wrap is involved.
  EXPECT_EQ(items_of<std::int8_t>(read_all(sum, ctx)), (std::vector<std::int8_t>{-24, 0, 76}));
}

struct RefusalCase {
  const OpDescriptor<2>& (*table)();
  const char* a;
  const char* b;
  const char* message;
};

TEST(DispatchErrors, NoAdmissibleEntryNamesTheOperationAndOperands) {
  using namespace op2;
  // For u64 with int, the weak signed operand reaches no unsigned kind and u64 reaches no signed
  // one; add settles on f64, but no entry of floor_divide takes the pair. The message names
  // operands as they were given: float and int are both weak, yet it says float and not f64, so
  // the lowering to 64 bits must not show in it. NumPy scalars print without the np. prefix.
  const RefusalCase cases[] = {
      {nuv::ops::dispatch_table<"floor_divide", 2>, "f32", "int",
       "Op floor_divide does not support operands with dtypes [f32, int]"},
      {nuv::ops::dispatch_table<"floor_divide", 2>, "u64", "int",
       "Op floor_divide does not support operands with dtypes [u64, int]"},
      {nuv::ops::dispatch_table<"floor_divide", 2>, "i64", "u64",
       "Op floor_divide does not support operands with dtypes [i64, u64]"},
      {nuv::ops::dispatch_table<"floor_divide", 2>, "float", "int",
       "Op floor_divide does not support operands with dtypes [float, int]"},
      {nuv::ops::dispatch_table<"power", 2>, "Complex<f32>", "int",
       "Op power does not support operands with dtypes [Complex<f32>, int]"},
      {nuv::ops::dispatch_table<"floor_divide", 2>, "complex", "np.f16",
       "Op floor_divide does not support operands with dtypes [Complex, f16]"},
      {nuv::ops::dispatch_table<"power", 2>, "uint", "np.Complex<f64>",
       "Op power does not support operands with dtypes [uint, Complex<f64>]"},
  };
  for (const RefusalCase& c : cases) {
    expect_error([&] { dispatch_named(c.table(), c.a, c.b); }, ErrorKind::UnsupportedDtype,
                 c.message);
  }
}

TEST(DispatchErrors, NonPlainDtypesAreRefusedWithTheirDebugForm) {
  Dtype pair = Dtype::scalar(DtypeScalarKind::I16);
  const std::uint16_t inner_shape[] = {2};
  pair.set_shape(inner_shape);
  const std::uint64_t shape[] = {3};
  // Six i16 values make three items, since each item holds an inner pair. The empty scalar slot
  // leaves the rank to the dtype, and this one has no scalar rank.
  TestOperand odd{plain_from(std::vector<std::int16_t>(6), shape, pair), std::nullopt};
  const std::string expected =
      fmt::format("Op add does not support operands with dtypes [{}, int]", pair.text());
  try {
    dispatch_args(nuv::ops::dispatch_table<"add", 2>(),
                  std::array<TestOperand, 2>{std::move(odd),
                                             weak_operand<std::int64_t>(1, kRankSigned, shape)},
                  NoExtra{});
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.what(), expected);
    // The expected message is itself built from pair.text(), so the comparison above would accept
    // whatever that returns. This check makes sure it is the long debug form.
    EXPECT_NE(pair.text().find("Dtype::Scalar"), std::string::npos);
  }
}

TEST(DispatchErrors, BinaryNodesRefuseOperandsOfDifferentShapes) {
  // These shapes would broadcast under NumPy's rules, but the node does not broadcast: operands
  // must be brought to one shape before it is built.
  const std::uint64_t sa[] = {2, 3};
  const std::uint64_t sb[] = {3};
  expect_error(
      [&] {
        op2::Add<float> node(ops::IntoType<float>(plain_from(std::vector<float>(6), sa)),
                             ops::IntoType<float>(plain_from(std::vector<float>(3), sb)));
      },
      ErrorKind::InvalidArgument, "Op2 shape mismatch between `a` [2, 3] and `b` [3]");
  // Zero-dimensional operands have equal (empty) shapes.
  op2::Add<float> scalar_node(ops::IntoType<float>(storage::Scalar::make<float>(1, {})),
                              ops::IntoType<float>(storage::Scalar::make<float>(2, {})));
  EXPECT_TRUE(scalar_node.shape().empty());
}

}  // namespace

namespace {

TEST(DispatchNodes, TheFirstOperandLendsItsLayoutAndEachOperandIsReadOnce) {
  const std::uint64_t shape[] = {4, 6};
  // The two specs differ in block shape and in read size, so the checks below can tell which
  // operand the node took its layout from.
  const std::uint32_t blocks_a[] = {2, 3};
  const std::uint32_t blocks_b[] = {4, 1};
  auto a = std::make_shared<CountingNode>(plain_from(std::vector<float>(24, 1), shape),
                                          make_spec(blocks_a, 4096));
  auto b = std::make_shared<CountingNode>(plain_from(std::vector<float>(24, 2), shape),
                                          make_spec(blocks_b, 64));
  const ArrayStorageAny node =
      dispatch_args(nuv::ops::dispatch_table<"multiply", 2>(),
                    std::array<TestOperand, 2>{TestOperand{ArrayStorageAny(a), std::nullopt},
                                               TestOperand{ArrayStorageAny(b), std::nullopt}},
                    NoExtra{});
  EXPECT_EQ(std::vector<std::uint32_t>(node.spec().block_shape().begin(),
                                       node.spec().block_shape().end()),
            (std::vector<std::uint32_t>{2, 3}));
  EXPECT_EQ(node.spec().read_size(), 4096u);
  storage::ReadContext ctx;
  // Covers rows 1 and 2 and all six columns: 2 * 6 = 12 items, each 1 * 2 = 2. The call counts
  // below need this read to have happened first.
  const storage::IndexRange region[] = {{1, 3}, {0, 6}};
  EXPECT_EQ(items_of<float>(read_region(node, region, ctx)), std::vector<float>(12, 2));
  // A single call rules out one read per block, although the region spans several blocks of {2,
  // 3}. ASSERT also guards the access to call 0 below.
  ASSERT_EQ(a->calls()->size(), 1u);
  ASSERT_EQ(b->calls()->size(), 1u);
  EXPECT_EQ(storage::region_text((*a->calls())[0].span()), "[1..3, 0..6]");
}

TEST(DispatchNodes, TheSameNodeTwiceIsReadTwice) {
  const std::uint64_t shape[] = {5};
  auto a =
      std::make_shared<CountingNode>(plain_from(std::vector<std::int64_t>{1, 2, 3, 4, 5}, shape));
  const ArrayStorageAny shared(a);
  const ArrayStorageAny sum =
      dispatch_args(nuv::ops::dispatch_table<"add", 2>(),
                    std::array<TestOperand, 2>{TestOperand{shared, std::nullopt},
                                               TestOperand{shared, std::nullopt}},
                    NoExtra{});
  storage::ReadContext ctx;
  EXPECT_EQ(items_of<std::int64_t>(read_all(sum, ctx)),
            (std::vector<std::int64_t>{2, 4, 6, 8, 10}));
  // x + x costs two reads; the first result is not reused. The sums alone would not reveal this,
  // as they come out the same either way.
  EXPECT_EQ(a->calls()->size(), 2u);
}

}  // namespace
