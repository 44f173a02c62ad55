#include <gtest/gtest.h>

#include "nuv/codec/block_cache.hpp"

using nuv::codec::DecodedBlockCache;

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

TEST(DecodedBlockCache, EvictsTheLeastRecentlyUsed) {
  DecodedBlockCache cache;
  for (std::uint64_t block = 0; block < DecodedBlockCache::kEntries; ++block) {
    cache.keep(cache.reserve(1, block, 16));
  }
  ASSERT_NE(cache.find(1, 0), nullptr);  // block 0 is now the most recent
  cache.keep(cache.reserve(1, 100, 16));
  EXPECT_EQ(cache.find(1, 1), nullptr) << "block 1 was the least recently used";
  EXPECT_NE(cache.find(1, 0), nullptr);
  EXPECT_NE(cache.find(1, 100), nullptr);
}

TEST(DecodedBlockCache, ReusingAnEntryForgetsItsOldBlock) {
  DecodedBlockCache cache;
  for (std::uint64_t block = 0; block < DecodedBlockCache::kEntries; ++block) {
    cache.keep(cache.reserve(1, block, 16));
  }
  const auto e = cache.reserve(2, 0, 32);  // evicts block 0 of table 1 and is not kept
  EXPECT_EQ(cache.find(1, 0), nullptr);
  EXPECT_EQ(cache.find(2, 0), nullptr);
  EXPECT_EQ(cache.buffer(e).size(), 32u);
}
