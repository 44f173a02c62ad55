// TmpBufferPool lending and return rules, and a fresh DecodeContext.
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "nuv/codec/decode_context.hpp"

using ReadContext = nuv::codec::DecodeContext;
using nuv::codec::TmpBuf;
using nuv::codec::TmpBufferPool;

namespace {

// Tests what the pool lends and what it holds once loans end. The pool tests borrow with
// get(length, alignment) and mostly let a scope's end hand the buffer back, because
// free_capacities shows a buffer only while it is not lent out. Addresses taken as integers serve
// two purposes: a remainder checks alignment, and equality between loans shows whether the same
// memory came back. The last test makes the same kind of checks on the pool inside a new
// DecodeContext.
std::uintptr_t address(TmpBuf& b) {
  return reinterpret_cast<std::uintptr_t>(b.data());
}

using Caps = std::vector<std::uint64_t>;

TEST(TmpBufferPool, ZeroBytesAllocateNothing) {
  TmpBufferPool pool;
  {
    TmpBuf b = pool.get(0, 8);
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(b.capacity(), 0u);
    EXPECT_TRUE(b.span().empty());
    // A null pointer would pass as well, since 0 % 128 is 0.
    EXPECT_EQ(address(b) % 128, 0u);
  }
  // The empty buffer goes back like any other.
  EXPECT_EQ(pool.free_capacities(8), Caps{0});
  TmpBuf again = pool.get(0, 1);
  EXPECT_EQ(again.capacity(), 0u);
  // The loan at alignment 1 took the buffer returned at alignment 8, so the shared list is empty.
  // Caps{} has no entries, whereas Caps{0} above is one entry of capacity zero.
  EXPECT_EQ(pool.free_capacities(128), Caps{});
}

TEST(TmpBufferPool, NewBuffersHaveExactlyTheRequestedLength) {
  TmpBufferPool pool;
  TmpBuf b = pool.get(3, 8);
  EXPECT_EQ(b.size(), 3u);
  EXPECT_EQ(b.capacity(), 3u);
  TmpBuf c = pool.get(4096, 2);
  EXPECT_EQ(c.size(), 4096u);
  EXPECT_EQ(c.capacity(), 4096u);
}

TEST(TmpBufferPool, AlignmentsUpTo128ShareOneList) {
  TmpBufferPool pool;
  {
    TmpBuf a = pool.get(10, 1);
    TmpBuf b = pool.get(10, 8);
    TmpBuf c = pool.get(10, 64);
    TmpBuf d = pool.get(10, 128);
    for (TmpBuf* t : {&a, &b, &c, &d})
      EXPECT_EQ(address(*t) % 128, 0u);
  }
  EXPECT_TRUE(pool.served_alignments().empty());
  // All four were lent at once, so none could reuse another and four separate buffers came back.
  EXPECT_EQ(pool.free_capacities(1).size(), 4u);
  EXPECT_EQ(pool.free_capacities(64).size(), 4u);
}

TEST(TmpBufferPool, LargerAlignmentsGetOrderedEntries) {
  TmpBufferPool pool;
  std::uintptr_t first_512;
  {
    TmpBuf a = pool.get(1, 512);
    first_512 = address(a);
    // The unnamed result dies at the end of this statement, so this buffer is back in the pool
    // while `a` is still lent.
    pool.get(1, 1024);
  }
  EXPECT_EQ(pool.served_alignments(), (Caps{512, 1024}));
  {
    // The free 512-aligned buffer would also satisfy 256, yet the request gets an entry of its
    // own, placed in front.
    TmpBuf b = pool.get(1, 256);
    EXPECT_EQ(address(b) % 256, 0u);
  }
  EXPECT_EQ(pool.served_alignments(), (Caps{256, 512, 1024}));
  {
    TmpBuf c = pool.get(1, 2048);
    EXPECT_EQ(address(c) % 2048, 0u);
  }
  EXPECT_EQ(pool.served_alignments(), (Caps{256, 512, 1024, 2048}));
  {
    TmpBuf again = pool.get(1, 512);
    EXPECT_EQ(address(again), first_512);
    // Lending empties the list for 512 but keeps its entry.
    EXPECT_EQ(pool.free_capacities(512), Caps{});
  }
  EXPECT_EQ(pool.served_alignments(), (Caps{256, 512, 1024, 2048}));
  EXPECT_EQ(pool.free_capacities(512).size(), 1u);
  EXPECT_EQ(pool.free_capacities(1024).size(), 1u);
}

TEST(TmpBufferPool, IntrospectionAddsNoEntries) {
  TmpBufferPool pool;
  EXPECT_EQ(pool.free_capacities(4096), Caps{});
  EXPECT_TRUE(pool.served_alignments().empty());
}

TEST(TmpBufferPool, EveryAlignmentIsHonoured) {
  TmpBufferPool pool;
  for (std::uint64_t a = 1; a <= 32768; a *= 2) {
    TmpBuf b = pool.get(a + 5, a);
    EXPECT_EQ(address(b) % std::max<std::uint64_t>(a, 128), 0u) << a;
    // Writes the full length, so that a memory checker can catch an allocation that is too short.
    std::memset(b.data(), 0x5a, b.size());
  }
}

TEST(TmpBufferPool, ReuseIsLastInFirstOut) {
  TmpBufferPool pool;
  // The optionals let the test choose the order of return; plain locals would go back in reverse
  // order of declaration.
  std::optional<TmpBuf> first(pool.get(100, 8));
  std::optional<TmpBuf> second(pool.get(100, 8));
  const std::uintptr_t a = address(*first), b = address(*second);
  EXPECT_NE(a, b);  // nested lending hands out distinct buffers
  first.reset();
  second.reset();
  TmpBuf x = pool.get(50, 8);
  EXPECT_EQ(address(x), b);
  TmpBuf y = pool.get(50, 8);
  EXPECT_EQ(address(y), a);
  TmpBuf z = pool.get(50, 8);  // list empty again: a new buffer
  EXPECT_NE(address(z), a);
  EXPECT_NE(address(z), b);
}

TEST(TmpBufferPool, CapacityIsKeptAndGrownOnDemand) {
  TmpBufferPool pool;
  pool.get(4096, 16);
  EXPECT_EQ(pool.free_capacities(16), Caps{4096});
  {
    TmpBuf small = pool.get(100, 16);
    EXPECT_EQ(small.capacity(), 4096u);
    EXPECT_EQ(small.size(), 100u);
    EXPECT_EQ(small.span().size(), 100u);
  }
  EXPECT_EQ(pool.free_capacities(16), Caps{4096});
  {
    TmpBuf big = pool.get(10000, 16);
    EXPECT_EQ(big.capacity(), 10000u);  // max(10000, 2 * 4096, 8)
    EXPECT_EQ(big.size(), 10000u);
    EXPECT_EQ(address(big) % 128, 0u);
  }
  {
    TmpBuf doubled = pool.get(10001, 16);
    // max(10001, 2 * 10000, 8) is 20000, so here doubling decides, not the request.
    EXPECT_EQ(doubled.capacity(), 20000u);
  }
  // One entry remains: growing replaced the smaller buffer instead of adding a second.
  EXPECT_EQ(pool.free_capacities(16), Caps{20000});
}

TEST(TmpBufferPool, ReusedBytesAreThoseLeftBehind) {
  TmpBufferPool pool;
  {
    TmpBuf b = pool.get(64, 4);
    for (std::size_t i = 0; i < 64; ++i)
      b.data()[i] = std::byte(i ^ 0x3c);
  }
  // The pool does not clear what it lends, so a borrower must not expect zeros.
  TmpBuf b = pool.get(64, 4);
  for (std::size_t i = 0; i < 64; ++i)
    ASSERT_EQ(b.data()[i], std::byte(i ^ 0x3c)) << i;
}

TEST(TmpBufferPool, MovedBufferGoesBackOnce) {
  TmpBufferPool pool;
  {
    TmpBuf a = pool.get(32, 8);
    // Both objects are destroyed at the end of the scope; if the moved-from one also returned its
    // buffer, the list would hold two entries.
    TmpBuf b(std::move(a));
    EXPECT_EQ(b.size(), 32u);
  }
  EXPECT_EQ(pool.free_capacities(8), Caps{32});
}

TEST(DecodeContext, StartsEmpty) {
  ReadContext ctx;
  EXPECT_NE(ctx.decompressor(), nullptr);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ctx.scratch(i).capacity(), 0u);
    EXPECT_EQ(ctx.scratch(i).alignment(), 128u);
  }
  EXPECT_TRUE(ctx.pool().served_alignments().empty());
  EXPECT_EQ(ctx.pool().free_capacities(128), Caps{});
  {
    TmpBuf b = ctx.pool().get(10, 4);
    EXPECT_EQ(b.size(), 10u);
  }
  // Alignment 4 falls in the shared list, so the buffer shows up under 128.
  EXPECT_EQ(ctx.pool().free_capacities(128), Caps{10});
}

}  // namespace
