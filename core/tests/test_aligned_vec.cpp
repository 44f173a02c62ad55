// AlignedBytes: growth rule, alignment of the storage, byte preservation.
#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "nuv/util/address_sanitizer.hpp"
#include "nuv/util/aligned_vec.hpp"
#include "nuv/util/allocation.hpp"

using nuv::AlignedBytes;

namespace {

// Exercises AlignedBytes from growth through to failure. The parameterised suite pins the capacity
// rule, and the tests after it rely on that rule when they expect exact capacities from append and
// reserve. Other tests compare raw addresses to check alignment, and saved pointers or bytes to
// check what survives a growth or a move. The last two cover requests that cannot be met: one
// throws and leaves the buffer intact, the others end the process.
std::uintptr_t address(const AlignedBytes& b) {
  return reinterpret_cast<std::uintptr_t>(b.data());
}

struct GrowCase {
  std::uint64_t initial_capacity;  // 0: a fresh buffer
  std::uint64_t len;
  std::uint64_t additional;
  std::uint64_t expected_capacity;
};

class AlignedGrowth : public testing::TestWithParam<GrowCase> {};

// Expected capacity is max(len + additional, 2 * capacity, 8). From capacity 100 and length 10,
// asking for 1000 more gives 1010, since need counts from the length; from capacity 8 and length
// 0, asking for 9 gives 16, since doubling wins.
TEST_P(AlignedGrowth, TakesTheLargestOfNeedDoubleAndEight) {
  const auto& c = GetParam();
  AlignedBytes b(16);
  if (c.initial_capacity != 0) b.grow_amortized(0, c.initial_capacity);
  ASSERT_EQ(b.capacity(),
            c.initial_capacity == 0 ? 0 : std::max<std::uint64_t>(8, c.initial_capacity));
  // The length is set first because growing changes capacity alone; the size check below expects
  // this same value back.
  b.set_len(c.len);
  b.grow_amortized(c.len, c.additional);
  EXPECT_EQ(b.capacity(), c.expected_capacity);
  EXPECT_EQ(b.size(), c.len);
  EXPECT_EQ(address(b) % 16, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, AlignedGrowth,
                         testing::Values(GrowCase{0, 0, 3, 8}, GrowCase{0, 0, 0, 8},
                                         GrowCase{0, 0, 100, 100}, GrowCase{8, 8, 20, 28},
                                         GrowCase{100, 100, 1, 200}, GrowCase{8, 0, 9, 16},
                                         GrowCase{100, 10, 1000, 1010}));

TEST(AlignedBytes, EmptyBufferAllocatesNothingAndPointsAtItsAlignment) {
  for (std::uint64_t a = 1; a <= 32768; a *= 2) {
    AlignedBytes b(a);
    EXPECT_EQ(b.capacity(), 0u);
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(b.alignment(), a);
    // With no storage, data() is the alignment value itself used as an address: non-null and
    // correctly aligned, but not to be dereferenced.
    EXPECT_EQ(address(b), a);
    EXPECT_TRUE(b.span().empty());
  }
}

TEST(AlignedBytes, StorageIsAlignedForEveryAlignment) {
  for (std::uint64_t a = 1; a <= 32768; a *= 2) {
    for (std::uint64_t n : {1u, 7u, 8u, 1000u}) {
      AlignedBytes b(a);
      b.resize_uninit(n);
      EXPECT_EQ(address(b) % a, 0u) << "alignment " << a << " size " << n;
      EXPECT_EQ(b.size(), n);
      EXPECT_GE(b.capacity(), n);
      std::memset(b.data(), 0xab, n);  // the whole range is writable
      // Growing keeps the alignment.
      b.grow_amortized(n, 3 * n);
      EXPECT_EQ(address(b) % a, 0u);
    }
  }
}

TEST(AlignedBytes, GrowingKeepsTheBytes) {
  AlignedBytes b(64);
  std::vector<std::byte> bytes(100);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = std::byte(i * 7 + 1);
  b.append(bytes);
  EXPECT_EQ(b.size(), 100u);
  EXPECT_EQ(b.capacity(), 100u);
  // One byte past a full buffer of 100 needs 101, so doubling to 200 wins and the first 100 bytes
  // must survive the growth.
  b.append(std::span<const std::byte>(bytes).first(1));
  EXPECT_EQ(b.capacity(), 200u);
  EXPECT_EQ(b.size(), 101u);
  EXPECT_EQ(std::memcmp(b.data(), bytes.data(), 100), 0);
  EXPECT_EQ(b.data()[100], bytes[0]);
  // Shrinking the length keeps the storage and the bytes; growing it back
  // does not clear them.
  b.set_len(10);
  EXPECT_EQ(b.capacity(), 200u);
  b.set_len(101);
  EXPECT_EQ(std::memcmp(b.data(), bytes.data(), 100), 0);
}

TEST(AlignedBytes, AppendOfNothingOnAnEmptyBufferAllocatesNothing) {
  AlignedBytes b(8);
  // Unlike grow_amortized(0, 0), which still takes the minimum of 8, an empty append must leave
  // capacity at 0.
  b.append({});
  EXPECT_EQ(b.capacity(), 0u);
  EXPECT_EQ(b.size(), 0u);
}

TEST(AlignedBytes, ReserveGrowsOnlyWhenNeeded) {
  AlignedBytes b(8);
  b.reserve(5);
  EXPECT_EQ(b.capacity(), 8u);
  b.set_len(6);
  // 6 + 2 exactly fills the capacity of 8, so nothing grows.
  b.reserve(2);
  EXPECT_EQ(b.capacity(), 8u);
  b.reserve(3);  // 6 + 3 > 8: doubling wins over 9
  EXPECT_EQ(b.capacity(), 16u);
  EXPECT_EQ(b.size(), 6u);
}

TEST(AlignedBytes, MoveLeavesAnEmptyBufferOfTheSameAlignment) {
  AlignedBytes a(256);
  a.resize_uninit(300);
  // Kept before the move so that an equal address afterwards shows the storage changed hands
  // without a copy.
  std::byte* storage = a.data();
  AlignedBytes b(std::move(a));
  EXPECT_EQ(b.data(), storage);
  EXPECT_EQ(b.size(), 300u);
  EXPECT_EQ(b.alignment(), 256u);
  EXPECT_EQ(a.capacity(), 0u);
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(a.alignment(), 256u);
  EXPECT_EQ(address(a), 256u);
  // The moved-from buffer is still usable.
  a.resize_uninit(10);
  EXPECT_EQ(address(a) % 256, 0u);

  AlignedBytes c(4);
  // Assignment replaces the target's alignment too, from 4 to 256, along with its storage.
  c = std::move(b);
  EXPECT_EQ(c.data(), storage);
  EXPECT_EQ(c.alignment(), 256u);
}

// No machine has 2^62 bytes to give: the failure says how many were asked
// for, and the buffer is left as it was.
TEST(AlignedBytes, AFailedAllocationNamesItsSize) {
#ifdef NUV_ADDRESS_SANITIZER
  GTEST_SKIP() << "AddressSanitizer ends the process at an allocation this large";
#endif
  AlignedBytes bytes(64);
  bytes.append(std::vector<std::byte>(3, std::byte{7}));
  try {
    bytes.reserve_exact(std::uint64_t{1} << 62);
    FAIL() << "allocated 2^62 bytes";
  } catch (const nuv::AllocationFailure& e) {
    // The number is 2^62 + 3: the three bytes already held count towards the request.
    EXPECT_STREQ(e.what(), "failed to allocate 4611686018427387907 bytes for a buffer");
  }
  EXPECT_EQ(bytes.size(), 3u);
  EXPECT_EQ(bytes.data()[2], std::byte{7});
}

TEST(AlignedBytesDeathTest, Contracts) {
  EXPECT_DEATH(AlignedBytes(24), "alignment \\(24\\) is not a power of two\\.");
  // 2^63 still fits in 64 bits, so the capacity limit checked here lies below the integer's own
  // range.
  EXPECT_DEATH(
      {
        AlignedBytes b(8);
        b.grow_amortized(0, std::uint64_t{1} << 63);
      },
      "capacity overflow");
}

}  // namespace
