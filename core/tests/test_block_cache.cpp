// The keyed buffers behind the decoded-block and node-output caches: lookup,
// entries kept only once filled, and eviction by recency within the entry
// count and the byte budget.
#include <string>

#include <gtest/gtest.h>

#include "nuv/codec/block_cache.hpp"

using nuv::codec::DecodedBlockCache;
using nuv::codec::LruBuffers;

TEST(DecodedBlockCache, TableIdentitiesAreNeverReused) {
  const auto a = DecodedBlockCache::new_table_id();
  const auto b = DecodedBlockCache::new_table_id();
  EXPECT_NE(a, b);
}

TEST(DecodedBlockCache, AnEntryIsFoundOnlyOnceKept) {
  DecodedBlockCache cache;
  const auto e = cache.reserve(7, 3, 64);
  EXPECT_EQ(cache.buffer(e).size(), 64u);
  EXPECT_EQ(cache.find(7, 3), nullptr) << "a decode that did not finish is never served";
  cache.keep(e);
  EXPECT_EQ(cache.find(7, 3), cache.buffer(e).data());
  EXPECT_EQ(cache.find(7, 4), nullptr);
  EXPECT_EQ(cache.find(8, 3), nullptr);
}

// Blocks of a sweep that fit a call's share all stay, far beyond a few
// entries; past it a call recycles its own least recently used blocks and
// leaves those of earlier calls, which stay while all fit the budget.
TEST(DecodedBlockCache, KeepsACallsShareAndEarlierCallsUpToTheBudget) {
  DecodedBlockCache cache;
  const std::uint64_t block = DecodedBlockCache::kCallBudgetBytes / 8;
  const std::uint64_t earlier = DecodedBlockCache::kBudgetBytes / block - 8;
  for (std::uint64_t i = 0; i < earlier; ++i) {
    cache.start_call();
    cache.keep(cache.reserve(1, i, block));
  }
  cache.start_call();
  for (std::uint64_t j = 0; j < 8; ++j)
    cache.keep(cache.reserve(2, j, block));
  ASSERT_NE(cache.find(2, 0), nullptr);  // now the call's most recently used
  for (std::uint64_t j = 8; j < 20; ++j)
    cache.keep(cache.reserve(2, j, block));
  for (std::uint64_t i = 0; i < earlier; ++i)
    EXPECT_NE(cache.find(1, i), nullptr) << "earlier call " << i;
  EXPECT_EQ(cache.find(2, 0), nullptr) << "a hit delays, not prevents, its turn";
  for (std::uint64_t j = 1; j < 12; ++j)
    EXPECT_EQ(cache.find(2, j), nullptr) << j;
  for (std::uint64_t j = 12; j < 20; ++j)
    EXPECT_NE(cache.find(2, j), nullptr) << j;
  EXPECT_EQ(cache.held_bytes(), DecodedBlockCache::kBudgetBytes);

  // The earlier calls' blocks were found first, in order: the next call past
  // the budget takes their least recently used ones.
  cache.start_call();
  cache.keep(cache.reserve(3, 0, block));
  cache.keep(cache.reserve(3, 1, block));
  EXPECT_EQ(cache.find(1, 0), nullptr);
  EXPECT_EQ(cache.find(1, 1), nullptr);
  EXPECT_NE(cache.find(1, 2), nullptr);
  EXPECT_LE(cache.held_bytes(), DecodedBlockCache::kBudgetBytes);
}

struct Limits {
  std::size_t min_entries, max_entries;
  std::uint64_t max_bytes;
};

class LruEviction : public testing::TestWithParam<Limits> {
 protected:
  LruBuffers cache{GetParam().min_entries, GetParam().max_entries, GetParam().max_bytes};
};

// Four 16-byte entries fill every limit set below, so a fifth evicts.
TEST_P(LruEviction, EvictsTheLeastRecentlyUsed) {
  for (std::uint64_t block = 0; block < 4; ++block)
    cache.keep(cache.reserve(1, block, 16));
  ASSERT_NE(cache.find(1, 0), nullptr);  // block 0 is now the most recent
  cache.keep(cache.reserve(1, 100, 16));
  EXPECT_EQ(cache.find(1, 1), nullptr) << "block 1 was the least recently used";
  EXPECT_NE(cache.find(1, 0), nullptr);
  EXPECT_NE(cache.find(1, 2), nullptr);
  EXPECT_NE(cache.find(1, 100), nullptr);
  EXPECT_EQ(cache.entry_count(), 4u);
}

TEST_P(LruEviction, ReusingAnEntryForgetsItsOldBlock) {
  for (std::uint64_t block = 0; block < 4; ++block)
    cache.keep(cache.reserve(1, block, 16));
  const auto e = cache.reserve(2, 0, 16);  // evicts block 0 of table 1 and is not kept
  EXPECT_EQ(cache.find(1, 0), nullptr);
  EXPECT_EQ(cache.find(2, 0), nullptr);
  EXPECT_EQ(cache.buffer(e).size(), 16u);
}

INSTANTIATE_TEST_SUITE_P(Limits, LruEviction,
                         testing::Values(Limits{4, 4, UINT64_MAX}, Limits{1, 100, 64},
                                         Limits{2, 100, 70}),
                         [](const auto& info) {
                           const Limits& l = info.param;
                           return "min" + std::to_string(l.min_entries) + "max" +
                                  std::to_string(l.max_entries) + "bytes" +
                                  std::to_string(l.max_bytes);
                         });

TEST(LruBuffers, ALargeEntryEvictsAsManyAsItNeeds) {
  LruBuffers cache(1, 100, 100);
  for (std::uint64_t i = 0; i < 5; ++i)
    cache.keep(cache.reserve(1, i, 20));
  cache.keep(cache.reserve(1, 9, 70));
  EXPECT_EQ(cache.find(1, 0), nullptr);
  EXPECT_EQ(cache.find(1, 3), nullptr);
  EXPECT_NE(cache.find(1, 4), nullptr);
  EXPECT_NE(cache.find(1, 9), nullptr);
  EXPECT_EQ(cache.held_bytes(), 90u);
}

TEST(LruBuffers, TheFloorOfEntriesHoldsWhateverTheirSize) {
  LruBuffers cache(2, 100, 10);
  cache.keep(cache.reserve(1, 0, 1000));
  cache.keep(cache.reserve(1, 1, 1000));
  EXPECT_NE(cache.find(1, 0), nullptr);
  EXPECT_NE(cache.find(1, 1), nullptr);
  cache.keep(cache.reserve(1, 2, 1));
  EXPECT_EQ(cache.find(1, 0), nullptr);
  EXPECT_EQ(cache.entry_count(), 2u);
}

TEST(LruBuffers, StoringAKeyAgainReplacesItsEntry) {
  LruBuffers cache(4, 4, UINT64_MAX);
  nuv::AlignedBytes first(128), second(128);
  first.resize_uninit(8);
  second.resize_uninit(24);
  cache.store(5, 0, std::move(first));
  const std::byte* kept = cache.store(5, 0, std::move(second));
  EXPECT_EQ(cache.find(5, 0), kept);
  EXPECT_EQ(cache.entry_count(), 1u);
  EXPECT_EQ(cache.held_bytes(), 24u);
  cache.clear();
  EXPECT_EQ(cache.find(5, 0), nullptr);
  EXPECT_EQ(cache.held_bytes(), 0u);
}
