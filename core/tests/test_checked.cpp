// Checked products and the block span rule.
#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "error_fixtures.hpp"
#include "nuv/util/checked.hpp"

using nuv::test::expect_error;

namespace {

// The top bit alone: times 1 it still fits, times 2 it is 2^64, one more than 64 bits can hold.
constexpr std::uint64_t kTwo63 = std::uint64_t{1} << 63;
constexpr std::uint64_t kMax = ~std::uint64_t{0};

// An empty `expected` means the product overflows.
struct ProductCase {
  std::vector<std::uint64_t> values;
  std::optional<std::uint64_t> expected;
};

class TryProduct : public testing::TestWithParam<ProductCase> {};

TEST_P(TryProduct, StopsAtTheFirstOverflow) {
  const auto& c = GetParam();
  EXPECT_EQ(nuv::try_product(c.values), c.expected);
}

// The empty list gives 1, the neutral product. The last two cases sit on either side of the limit:
// 2^32 * (2^32 - 1) is 2^64 - 2^32 and fits, 2^32 * 2^32 is 2^64 and does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, TryProduct,
    testing::Values(ProductCase{{}, 1}, ProductCase{{7}, 7}, ProductCase{{2, 3, 4}, 24},
                    // A zero that comes first makes every later product 0 ...
                    ProductCase{{0, kTwo63, 4}, 0},
                    // ... but a zero after an overflow does not rescue it.
                    ProductCase{{kTwo63, 4, 0}, std::nullopt},
                    ProductCase{{kTwo63, 2}, std::nullopt}, ProductCase{{kTwo63, 1}, kTwo63},
                    ProductCase{{kMax, 1}, kMax},
                    ProductCase{{4294967296ull, 4294967295ull}, 18446744069414584320ull},
                    ProductCase{{4294967296ull, 4294967296ull}, std::nullopt}));

TEST(Checked, AddAndMul) {
  EXPECT_EQ(nuv::checked_add(kMax - 1, 1), kMax);
  EXPECT_EQ(nuv::checked_add(kMax, 1), std::nullopt);
  EXPECT_EQ(nuv::checked_mul(kTwo63, 2), std::nullopt);
  EXPECT_EQ(nuv::checked_mul(kMax, 0), 0u);
}

TEST(Checked, RaisingVariantsNameTheQuantity) {
  EXPECT_EQ(nuv::product_or_raise(std::vector<std::uint64_t>{3, 5}, "size"), 15u);
  // The message is built from the name passed in, followed by "overflows 64 bits".
  expect_error([&] { nuv::mul_or_raise(kTwo63, 2, "block byte size"); },
               nuv::ErrorKind::InvalidArgument, "block byte size overflows 64 bits");
  // The trailing zero must not hide that 2^63 * 4 has already overflowed.
  EXPECT_THROW(nuv::product_or_raise(std::vector<std::uint64_t>{kTwo63, 4, 0}, "x"), nuv::Error);
}

// `last` is exclusive: it is compared with the span's `end`.
struct SpanCase {
  std::uint64_t start, end, block;
  std::uint64_t first, last;
};

class BlockSpanRule : public testing::TestWithParam<SpanCase> {};

TEST_P(BlockSpanRule, MapsARangeOntoBlocks) {
  const auto& c = GetParam();
  const nuv::BlockSpan span = nuv::block_span(c.start, c.end, c.block);
  EXPECT_EQ(span.first, c.first);
  EXPECT_EQ(span.end, c.last);
}

// Items 3 to 8 in blocks of 4 touch blocks 0, 1 and 2, hence 0 and 3. An empty range gives an
// empty span even inside a block: 5 to 5 gives 1 and 1. The last case ends at the largest value,
// where rounding up by adding block - 1 first would wrap.
INSTANTIATE_TEST_SUITE_P(Cases, BlockSpanRule,
                         testing::Values(SpanCase{5, 5, 4, 1, 1}, SpanCase{0, 0, 4, 0, 0},
                                         SpanCase{3, 9, 4, 0, 3}, SpanCase{8, 12, 4, 2, 3},
                                         SpanCase{8, 8, 4, 2, 2}, SpanCase{7, 8, 4, 1, 2},
                                         SpanCase{0, 10, 1, 0, 10}, SpanCase{3, 4, 5, 0, 1},
                                         SpanCase{kMax - 1, kMax, 4, kMax / 4, kMax / 4 + 1}));

TEST(Checked, CeilDiv) {
  EXPECT_EQ(nuv::ceil_div(0, 4), 0u);
  EXPECT_EQ(nuv::ceil_div(9, 4), 3u);
  EXPECT_EQ(nuv::ceil_div(12, 4), 3u);
  // Adding divisor - 1 before dividing would wrap to 0 here; the right answer is 2^63.
  EXPECT_EQ(nuv::ceil_div(kMax, 2), kTwo63);
}

}  // namespace
