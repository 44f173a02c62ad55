// Dtype: scalar table, text and debug forms, inner shapes, struct layouts,
// equality, alignments, and the compile-time element types.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nuv/dtype.hpp"
#include "nuv/element_type.hpp"
#include "type_lists.hpp"

using nuv::Alignment;
using nuv::Dtype;
using nuv::DtypeField;
using K = nuv::DtypeScalarKind;

namespace {

Dtype scalar(K kind) {
  return Dtype::scalar(kind);
}

// Returns the message so that callers can compare it in one EXPECT_EQ. If f does not throw, the
// marker text fails that comparison visibly instead of letting the test pass. Exceptions other
// than nuv::Error are not caught here.
std::string error_text(auto&& f) {
  try {
    f();
  } catch (const nuv::Error& e) {
    EXPECT_EQ(e.kind(), nuv::ErrorKind::InvalidArgument);
    return e.what();
  }
  return "<no error>";
}

struct ScalarRow {
  K kind;
  int code;
  // In bytes. For the complex kinds the alignment is that of one part, not of the pair:
  // Complex<f64> takes 16 bytes but aligns to 8.
  std::uint16_t itemsize, alignment;
  const char* text;
  const char* debug_name;
};

const ScalarRow kScalars[] = {
    {K::I8, 0, 1, 1, "i8", "I8"},
    {K::I16, 1, 2, 2, "i16", "I16"},
    {K::I32, 2, 4, 4, "i32", "I32"},
    {K::I64, 3, 8, 8, "i64", "I64"},
    {K::U8, 4, 1, 1, "u8", "U8"},
    {K::U16, 5, 2, 2, "u16", "U16"},
    {K::U32, 6, 4, 4, "u32", "U32"},
    {K::U64, 7, 8, 8, "u64", "U64"},
    {K::F16, 8, 2, 2, "f16", "F16"},
    {K::F32, 9, 4, 4, "f32", "F32"},
    {K::F64, 10, 8, 8, "f64", "F64"},
    {K::ComplexF32, 11, 8, 4, "Complex<f32>", "ComplexF32"},
    {K::ComplexF64, 12, 16, 8, "Complex<f64>", "ComplexF64"},
    {K::Bool, 13, 1, 1, "bool", "Bool"},
};

class ScalarKinds : public testing::TestWithParam<ScalarRow> {};

TEST_P(ScalarKinds, PlainDtypeMatchesTheTable) {
  const auto& row = GetParam();
  // Pins the numeric codes, because the admission patterns of the dispatch tests are indexed by
  // them.
  EXPECT_EQ(static_cast<int>(row.kind), row.code);
  const Dtype d = scalar(row.kind);
  EXPECT_FALSE(d.is_struct());
  EXPECT_EQ(d.scalar_kind(), row.kind);
  EXPECT_EQ(d.itemsize(), row.itemsize);
  EXPECT_EQ(d.alignment(), row.alignment);
  EXPECT_TRUE(d.shape().empty());
  // plain_kind has a value only for a scalar with no inner shape and its natural alignment; the
  // tests further down show it empty when either one changes.
  EXPECT_EQ(d.plain_kind(), row.kind);
  EXPECT_EQ(d.text(), row.text);
  EXPECT_EQ(d.debug(), fmt::format("Dtype::Scalar {{ scalar: {}, shape: [], itemsize: {}, "
                                   "alignment: {} }}",
                                   row.debug_name, row.itemsize, row.alignment));
  EXPECT_EQ(d, scalar(row.kind));
}

INSTANTIATE_TEST_SUITE_P(All, ScalarKinds, testing::ValuesIn(kScalars));

// A code past the table is a caller's bug: it stops, it never reads past the table.
TEST(DtypeDeathTest, UnknownScalarKindStops) {
  // The table's codes end at 13 for Bool, so 14 is the first one outside. The death test runs the
  // call in a child process and matches the text against its error output.
  EXPECT_DEATH(scalar(static_cast<K>(14)), "unknown scalar kind");
}

TEST(Dtype, DistinctKindsOfOneSizeAreUnequal) {
  for (const auto& a : kScalars) {
    for (const auto& b : kScalars) {
      // Size and alignment can't tell kinds apart: i32, u32 and f32 are all 4 and 4. Comparing
      // each pair in both orders also checks that equality is symmetric.
      EXPECT_EQ(scalar(a.kind) == scalar(b.kind), a.kind == b.kind) << a.text << " " << b.text;
    }
  }
}

TEST(Dtype, NonPlainScalarsPrintTheirDebugForm) {
  Dtype f32x2 = scalar(K::F32);
  f32x2.set_shape(std::vector<std::uint16_t>{2});
  EXPECT_EQ(f32x2.text(), "Dtype::Scalar { scalar: F32, shape: [2], itemsize: 8, alignment: 4 }");
  EXPECT_EQ(f32x2.plain_kind(), std::nullopt);

  Dtype bool3 = scalar(K::Bool);
  bool3.set_shape(std::vector<std::uint16_t>{3});
  EXPECT_EQ(bool3.itemsize(), 3);
  EXPECT_EQ(bool3.text(), "Dtype::Scalar { scalar: Bool, shape: [3], itemsize: 3, alignment: 1 }");

  // Raising the alignment leaves the item size at 4, yet it is enough to make the dtype non-plain,
  // to change its text and to break equality with f32.
  const Dtype f32a8 = scalar(K::F32).with_alignment(Alignment::of(8));
  EXPECT_EQ(f32a8.text(), "Dtype::Scalar { scalar: F32, shape: [], itemsize: 4, alignment: 8 }");
  EXPECT_EQ(f32a8.plain_kind(), std::nullopt);
  EXPECT_FALSE(f32a8 == scalar(K::F32));
}

TEST(Dtype, StructDebugForm) {
  // A struct prints under the same Dtype::Scalar heading as a scalar. What sets it apart in the
  // text is the fields list in place of the scalar name.
  const Dtype x = Dtype::new_struct({{"x", 0, scalar(K::U8)}}, {}, 1, Alignment::of(1));
  EXPECT_EQ(x.text(),
            "Dtype::Scalar { fields: [(\"x\", 0, Dtype::Scalar { scalar: U8, shape: [], itemsize: "
            "1, alignment: 1 })], shape: [], itemsize: 1, alignment: 1 }");
  EXPECT_EQ(x.debug(), x.text());

  Dtype inner = scalar(K::F32);
  inner.set_shape(std::vector<std::uint16_t>{2});
  const std::uint16_t shape[] = {3};
  // The item size covers the inner shape: one element has the f32 pair in bytes 0 to 7 and s in
  // byte 8, so 9 bytes round up to 12 at alignment 4, and 3 * 12 = 36. The quote in the first
  // field name must come out escaped.
  const Dtype nested =
      Dtype::new_struct({{"a\"b", 0, inner}, {"s", 8, x}}, shape, 36, Alignment::of(4));
  EXPECT_EQ(nested.text(),
            "Dtype::Scalar { fields: [(\"a\\\"b\", 0, Dtype::Scalar { scalar: F32, shape: [2], "
            "itemsize: 8, alignment: 4 }), (\"s\", 8, Dtype::Scalar { fields: [(\"x\", 0, "
            "Dtype::Scalar { scalar: U8, shape: [], itemsize: 1, alignment: 1 })], shape: [], "
            "itemsize: 1, alignment: 1 })], shape: [3], itemsize: 36, alignment: 4 }");
}

TEST(Dtype, SetShapeRescalesAndReplaces) {
  Dtype d = scalar(K::F32);
  d.set_shape(std::vector<std::uint16_t>{4, 4});
  EXPECT_EQ(d.itemsize(), 64);
  EXPECT_EQ(d.shape(), (Dtype::InnerShape{4, 4}));
  EXPECT_EQ(d.element_size(), 4);
  // A new shape replaces the old one and scales from the size of a single element: 2 * 4 = 8, not
  // 2 * 64 = 128. An empty shape therefore leads back to the plain f32.
  d.set_shape(std::vector<std::uint16_t>{2});
  EXPECT_EQ(d.itemsize(), 8);
  EXPECT_EQ(d.shape(), (Dtype::InnerShape{2}));
  d.set_shape(std::vector<std::uint16_t>{});
  EXPECT_EQ(d, scalar(K::F32));
  EXPECT_EQ(d.text(), "f32");
}

struct SetShapeError {
  K kind;
  std::vector<std::uint16_t> shape;
  const char* message;
};

class DtypeSetShapeErrors : public testing::TestWithParam<SetShapeError> {};

TEST_P(DtypeSetShapeErrors, FailAndLeaveTheDtypeUnchanged) {
  const auto& c = GetParam();
  Dtype d = scalar(c.kind);
  // Starting from shape {2} and not from a plain scalar makes the unchanged check stronger: a
  // failing call that had first cleared the old shape would be caught.
  d.set_shape(std::vector<std::uint16_t>{2});
  const Dtype before = d;
  EXPECT_EQ(error_text([&] { d.set_shape(c.shape); }), c.message);
  EXPECT_EQ(d, before);
  EXPECT_EQ(d.itemsize(), before.itemsize());
}

// The product of the extents and the item size must both fit 16 bits. 300 * 300 = 90000 already
// fails as a product; 8192 passes as one, but 8192 * 8 = 65536 is one too many. With a leading
// zero the running product stays 0, so {0, 300, 300} never overflows and the zero is reported
// instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, DtypeSetShapeErrors,
    testing::Values(SetShapeError{K::F32, {300, 300}, "Dtype shape overflow"},
                    SetShapeError{K::F32, {2, 0}, "Dtype shape has zero elements"},
                    SetShapeError{K::F32, {0}, "Dtype shape has zero elements"},
                    // Overflow is tested at each step, before the zero.
                    SetShapeError{K::F32, {300, 300, 0}, "Dtype shape overflow"},
                    SetShapeError{K::F32, {0, 300, 300}, "Dtype shape has zero elements"},
                    SetShapeError{K::F32,
                                  {1, 1, 1, 1, 1},
                                  "Dtype shape length exceeds the maximum supported dim number 4"},
                    SetShapeError{K::F64, {8192}, "Dtype shape overflow"},
                    SetShapeError{K::U8, {65535, 2}, "Dtype shape overflow"},
                    // 65535 items fit the product but not the item size.
                    SetShapeError{K::U16, {65535}, "Dtype shape overflow"}));

TEST(Dtype, SetShapeLargestFits) {
  Dtype d = scalar(K::F64);
  // 8191 * 8 = 65528 is the largest f64 size that fits, and 5 * 13107 = 65535 reaches the 16-bit
  // limit itself.
  d.set_shape(std::vector<std::uint16_t>{8191});
  EXPECT_EQ(d.itemsize(), 65528);
  Dtype u8 = scalar(K::U8);
  u8.set_shape(std::vector<std::uint16_t>{5, 13107});
  EXPECT_EQ(u8.itemsize(), 65535);
}

TEST(Dtype, SetShapeOnAStructKeepsItsFields) {
  Dtype s = Dtype::new_struct({{"a", 0, scalar(K::I32)}, {"b", 4, scalar(K::U8)}}, {}, 8,
                              Alignment::of(4));
  const Dtype original = s;
  s.set_shape(std::vector<std::uint16_t>{3});
  // The struct of 8 bytes is repeated three times, 3 * 8 = 24, while the alignment stays that of
  // one element.
  EXPECT_EQ(s.itemsize(), 24);
  EXPECT_EQ(s.alignment(), 4);
  ASSERT_EQ(s.fields().size(), 2u);
  EXPECT_EQ(s.fields()[1].name, "b");
  EXPECT_TRUE(s.is_struct());
  // The copy taken before is untouched.
  EXPECT_EQ(original.itemsize(), 8);
  EXPECT_TRUE(original.shape().empty());
}

struct StructCase {
  // Becomes part of the GoogleTest case name, so it must be unique in the list and use only
  // letters, digits and underscores.
  const char* name;
  std::vector<DtypeField> fields;
  std::vector<std::uint16_t> shape;
  std::uint16_t itemsize;
  std::uint64_t alignment;
  // Set when accepted: the layout flag; otherwise the error text.
  std::optional<bool> aligned;
  const char* message;
};

std::vector<StructCase> struct_cases() {
  const Dtype i32 = scalar(K::I32), u8 = scalar(K::U8), f64 = scalar(K::F64), u64 = scalar(K::U64);
  Dtype f32x2 = scalar(K::F32);
  f32x2.set_shape(std::vector<std::uint16_t>{2});
  Dtype f64_big = scalar(K::F64);
  // Takes 8191 * 8 = 65528 bytes, so a field placed right after it starts at 65528. A u8 there
  // ends at 65529 and fits, while a u64 ends at 65536, which a 16-bit sum would turn into 0.
  f64_big.set_shape(std::vector<std::uint16_t>{8191});
  const char* layout = "field offsets are not in a valid packed or aligned layout";
  // Two layouts are accepted. Aligned: each offset is rounded up to its field's alignment, the
  // struct takes the largest field alignment, and the size is rounded up to that; i32 then u8
  // gives offsets 0 and 4 and size 5 rounded to 8. Packed: alignment 1, fields back to back, size
  // 5. When both rules fit, as with two u8 fields, the aligned flag is true. With an inner shape
  // the rules apply to one element, so 16 bytes at shape {2} are checked as 8.
  return {
      {"AlignedI32U8", {{"a", 0, i32}, {"b", 4, u8}}, {}, 8, 4, true, ""},
      {"AlignedTailNotRounded", {{"a", 0, i32}, {"b", 4, u8}}, {}, 5, 4, std::nullopt, layout},
      {"PackedI32U8", {{"a", 0, i32}, {"b", 4, u8}}, {}, 5, 1, false, ""},
      {"PackedU8I32", {{"a", 0, u8}, {"b", 1, i32}}, {}, 5, 1, false, ""},
      {"AlignedU8I32", {{"a", 0, u8}, {"b", 4, i32}}, {}, 8, 4, true, ""},
      {"AllAlignOneIsAligned", {{"a", 0, u8}, {"b", 1, u8}}, {}, 2, 1, true, ""},
      {"GapNeitherRuleExplains", {{"a", 0, i32}, {"b", 6, u8}}, {}, 8, 4, std::nullopt, layout},
      {"GapPacked", {{"a", 0, i32}, {"b", 6, u8}}, {}, 8, 1, std::nullopt, layout},
      {"AlignmentAboveLargestField", {{"a", 0, i32}, {"b", 4, u8}}, {}, 8, 8, std::nullopt, layout},
      {"AlignmentBelowLargestFieldNotOne",
       {{"a", 0, i32}, {"b", 4, u8}},
       {},
       8,
       2,
       std::nullopt,
       layout},
      {"FirstFieldNotAtZero", {{"a", 4, i32}}, {}, 8, 4, std::nullopt, layout},
      {"PackedTooShort", {{"a", 0, u8}, {"b", 1, i32}}, {}, 6, 1, std::nullopt, layout},
      {"InnerShapeElement", {{"a", 0, i32}, {"b", 4, u8}}, {2}, 16, 4, true, ""},
      {"FieldWithInnerShape", {{"v", 0, f32x2}, {"t", 8, u8}}, {}, 12, 4, true, ""},
      {"NotAMultipleOfShape",
       {{"a", 0, i32}, {"b", 4, u8}},
       {3},
       16,
       4,
       std::nullopt,
       "Dtype itemsize is not a multiple of the shape product"},
      {"FiveExtents",
       {{"a", 0, u8}},
       {1, 1, 1, 1, 1},
       1,
       1,
       std::nullopt,
       "Dtype shape length exceeds the maximum supported dim number 4"},
      {"ShapeOverflow", {{"a", 0, u8}}, {300, 300}, 1, 1, std::nullopt, "Dtype shape overflow"},
      {"ShapeOverflowBeforeZero",
       {{"a", 0, u8}},
       {300, 300, 0},
       1,
       1,
       std::nullopt,
       "Dtype shape overflow"},
      {"ShapeZero", {{"a", 0, u8}}, {2, 0}, 2, 1, std::nullopt, "Dtype shape has zero elements"},
      {"ZeroItemsizeNoFields", {}, {}, 0, 1, std::nullopt, "Dtype itemsize must be at least 1"},
      {"ZeroItemsizeWithField",
       {{"a", 0, u8}},
       {},
       0,
       1,
       std::nullopt,
       "Dtype itemsize must be at least 1"},
      {"NoFieldsNonZeroItemsize", {}, {}, 4, 1, std::nullopt, layout},
      // The second field ends at 65536: no 16-bit wrap may make it fit.
      {"FieldEndsPast16Bits",
       {{"big", 0, f64_big}, {"c", 65528, u64}},
       {},
       65535,
       8,
       std::nullopt,
       layout},
      {"FieldEndsPast16BitsPacked",
       {{"big", 0, f64_big}, {"c", 65528, u64}},
       {},
       65535,
       1,
       std::nullopt,
       layout},
      {"LargestPacked", {{"big", 0, f64_big}, {"c", 65528, u8}}, {}, 65529, 1, false, ""},
      {"DuplicateNamesAllowed", {{"a", 0, f64}, {"a", 8, f64}}, {}, 16, 8, true, ""},
  };
}

class DtypeNewStruct : public testing::TestWithParam<StructCase> {};

TEST_P(DtypeNewStruct, ChecksShapeSizeAndLayout) {
  const auto& c = GetParam();
  // A set flag means the layout is accepted, even when its value is false for a packed one, so
  // this tests presence and not the value.
  if (c.aligned) {
    const Dtype d = Dtype::new_struct(c.fields, c.shape, c.itemsize, Alignment::of(c.alignment));
    EXPECT_TRUE(d.is_struct());
    EXPECT_EQ(d.aligned(), *c.aligned);
    EXPECT_EQ(d.itemsize(), c.itemsize);
    EXPECT_EQ(d.alignment(), c.alignment);
    EXPECT_EQ(std::vector<std::uint16_t>(d.shape().begin(), d.shape().end()), c.shape);
    ASSERT_EQ(d.fields().size(), c.fields.size());
    for (std::size_t i = 0; i < c.fields.size(); ++i) {
      EXPECT_EQ(d.fields()[i].name, c.fields[i].name);
      EXPECT_EQ(d.fields()[i].offset, c.fields[i].offset);
      EXPECT_EQ(d.fields()[i].dtype, c.fields[i].dtype);
    }
    // Unlike scalars, structs have no short name, so text falls back to the debug form.
    EXPECT_EQ(d.text(), d.debug());
  } else {
    EXPECT_EQ(error_text([&] {
                Dtype::new_struct(c.fields, c.shape, c.itemsize, Alignment::of(c.alignment));
              }),
              c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DtypeNewStruct, testing::ValuesIn(struct_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Dtype, EqualityOfStructs) {
  const Dtype i32 = scalar(K::I32), u8 = scalar(K::U8), f32 = scalar(K::F32);
  auto make = [](std::vector<DtypeField> fields, std::uint16_t itemsize, std::uint64_t a) {
    return Dtype::new_struct(std::move(fields), {}, itemsize, Alignment::of(a));
  };
  const Dtype s = make({{"a", 0, i32}, {"b", 4, u8}}, 8, 4);
  EXPECT_EQ(s, make({{"a", 0, i32}, {"b", 4, u8}}, 8, 4));
  const Dtype copy = s;
  EXPECT_EQ(copy, s);
  EXPECT_FALSE(s == make({{"a", 0, i32}, {"c", 4, u8}}, 8, 4));                // name
  EXPECT_FALSE(s == make({{"a", 0, f32}, {"b", 4, u8}}, 8, 4));                // field dtype
  // The extra u8 fits into the tail padding at byte 5, so size and alignment stay 8 and 4 and only
  // the number of fields differs.
  EXPECT_FALSE(s == make({{"a", 0, i32}, {"b", 4, u8}, {"c", 5, u8}}, 8, 4));  // field count

  // A struct never equals a scalar of the same size, alignment and shape.
  const Dtype one_f32 = make({{"x", 0, f32}}, 4, 4);
  // Compared in both directions, since each kind of dtype has to reject the other when it stands
  // on the left.
  EXPECT_FALSE(one_f32 == f32);
  EXPECT_FALSE(f32 == one_f32);

  // Same fields, other item size and alignment: unequal.
  const Dtype packed = make({{"a", 0, i32}, {"b", 4, u8}}, 5, 1);
  EXPECT_FALSE(packed.aligned());
  EXPECT_FALSE(packed == s);
}

TEST(Dtype, EqualityComparesInnerShapeNotJustSize) {
  Dtype a = scalar(K::F32), b = scalar(K::F32), c = scalar(K::F32);
  // All three shapes hold six f32 items, 24 bytes, so only the order and number of extents can
  // tell them apart.
  a.set_shape(std::vector<std::uint16_t>{2, 3});
  b.set_shape(std::vector<std::uint16_t>{3, 2});
  c.set_shape(std::vector<std::uint16_t>{6});
  EXPECT_EQ(a.itemsize(), b.itemsize());
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(a == c);
  Dtype a2 = scalar(K::F32);
  a2.set_shape(std::vector<std::uint16_t>{2, 3});
  EXPECT_EQ(a, a2);
}

TEST(Alignment, AcceptsPowersOfTwoUpTo32768) {
  for (std::uint64_t a = 1; a <= 32768; a *= 2) {
    EXPECT_TRUE(Alignment::valid(a));
    EXPECT_EQ(Alignment::of(a).value(), a);
  }
}

TEST(Alignment, RefusesEverythingElse) {
  // 3, 6, 96 and 32769 are not powers of two, while 65536 and 2^40 are but exceed the limit. The
  // low 16 bits of those two are zero, so the test and the message must use the full 64-bit value.
  for (std::uint64_t v : {0ull, 3ull, 6ull, 96ull, 32769ull, 65536ull, 1ull << 40, ~0ull}) {
    EXPECT_FALSE(Alignment::valid(v));
    EXPECT_EQ(error_text([&] { Alignment::of(v); }),
              fmt::format("invalid alignment {}: must be a non-zero power of two, and less than or "
                          "equal to 32768",
                          v));
  }
}

// The compile-time element types agree with the run-time table.
template <class T>
class ElementTypes : public testing::Test {};

using AllScalars = nuv::test::TestTypes<nuv::ops::common::Scalars>;
TYPED_TEST_SUITE(ElementTypes, AllScalars);

TYPED_TEST(ElementTypes, LayoutMatchesTheDtype) {
  using Ty = nuv::Ty<TypeParam>;
  const Dtype d = Ty::dtype();
  EXPECT_EQ(d, Dtype::scalar(Ty::kind));
  // Ties the C++ type to the run-time table: the size and alignment the compiler gives the type
  // must equal those the dtype reports.
  EXPECT_EQ(d.itemsize(), sizeof(TypeParam));
  EXPECT_EQ(d.alignment(), alignof(TypeParam));
  const K visited = nuv::visit_scalar_kind(Ty::kind, [](auto ty) { return decltype(ty)::kind; });
  EXPECT_EQ(visited, Ty::kind);
  // The kind check above would still pass if a kind were paired with a different C++ type, so this
  // one compares the type itself. The lambda is compiled for the other kinds too, and returning a
  // bool gives them one common result type.
  const bool same_type = nuv::visit_scalar_kind(
      Ty::kind, [](auto ty) { return std::is_same_v<typename decltype(ty)::type, TypeParam>; });
  EXPECT_TRUE(same_type);
}

}  // namespace
