// The keyed buffers behind the decoded-block cache: lookup, entries kept only
// once filled, eviction by recency within the entry count and the byte
// budget, and the protected part that calls coming back to their blocks keep.
#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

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

  // Found by a later call, the earlier calls' blocks are protected: the next
  // call takes its room from probation, the rest of the last call's blocks.
  for (std::uint64_t i = 0; i < earlier; ++i)
    EXPECT_TRUE(cache.is_protected(1, i)) << "earlier call " << i;
  cache.start_call();
  cache.keep(cache.reserve(3, 0, block));
  cache.keep(cache.reserve(3, 1, block));
  EXPECT_EQ(cache.find(2, 12), nullptr);
  EXPECT_EQ(cache.find(2, 13), nullptr);
  EXPECT_NE(cache.find(2, 14), nullptr);
  for (std::uint64_t i = 0; i < earlier; ++i)
    EXPECT_NE(cache.find(1, i), nullptr) << "earlier call " << i;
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

// Reads blocks through a cache as a compressed leaf does (a hit, or a decode
// into a fresh entry), counting each block's decodes and holding the cache
// to its byte budget after every read.
class BlockReads {
 public:
  explicit BlockReads(LruBuffers& cache) : cache_(cache) {}

  void read(std::uint64_t owner, std::uint64_t item, std::uint64_t bytes) {
    if (cache_.find(owner, item) == nullptr) {
      cache_.keep(cache_.reserve(owner, item, bytes));
      ++decodes_[{owner, item}];
    }
    ASSERT_LE(cache_.held_bytes(), cache_.max_bytes());
  }
  // Every block of `owner` between `first` and `end`, each twice in a row
  // as two chunks in it would, and the whole `passes` times over, in one call.
  void sweep(std::uint64_t owner, std::uint64_t first, std::uint64_t end, std::uint64_t bytes,
             std::uint64_t passes = 1) {
    cache_.start_call();
    for (std::uint64_t pass = 0; pass < passes; ++pass)
      for (std::uint64_t item = first; item < end; ++item)
        for (int chunk = 0; chunk < 2; ++chunk)
          read(owner, item, bytes);
  }
  std::uint64_t most_decodes(std::uint64_t owner) const {
    std::uint64_t most = 0;
    for (const auto& [key, count] : decodes_)
      if (key.first == owner) most = std::max(most, count);
    return most;
  }
  std::uint64_t total(std::uint64_t owner) const {
    std::uint64_t total = 0;
    for (const auto& [key, count] : decodes_)
      if (key.first == owner) total += count;
    return total;
  }

 private:
  LruBuffers& cache_;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> decodes_;
};

// A working set of `columns` x `depth` blocks: a call reads `width` columns
// side by side, each through its whole depth (a point's time series, or a
// window's), each block `passes` times in a row as a read's chunks in it do.
struct CallPattern {
  std::string name;
  std::uint64_t block_bytes, columns, depth, width, passes;
};

class RepeatedCalls : public testing::TestWithParam<CallPattern> {
 protected:
  static constexpr std::uint64_t kOwner = 1;
  DecodedBlockCache cache;
  BlockReads reads{cache};
  std::mt19937_64 random{GetParam().columns};

  void call(std::uint64_t first_column) {
    const CallPattern& p = GetParam();
    cache.start_call();
    for (std::uint64_t c = 0; c < p.width; ++c)
      for (std::uint64_t d = 0; d < p.depth; ++d)
        for (std::uint64_t pass = 0; pass < p.passes; ++pass)
          reads.read(kOwner, (first_column + c) % p.columns * p.depth + d, p.block_bytes);
  }
  // One call at each column, in a random order.
  void round() {
    std::vector<std::uint64_t> order(GetParam().columns);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), random);
    for (auto c : order)
      call(c);
  }
  // More than the whole budget in one call.
  void large_sweep(std::uint64_t owner) {
    const std::uint64_t block = 256 << 10;
    reads.sweep(owner, 0, 3 * DecodedBlockCache::kBudgetBytes / block, block);
  }
};

TEST_P(RepeatedCalls, DecodeEachBlockAtMostTwice) {
  for (int i = 0; i < 3; ++i)
    round();
  EXPECT_LE(reads.most_decodes(kOwner), 2u);
  const std::uint64_t before = reads.total(kOwner);
  round();
  EXPECT_EQ(reads.total(kOwner), before) << "the working set stays decoded";
}

TEST_P(RepeatedCalls, SweepsLargerThanTheBudgetLeaveThemDecoded) {
  round();
  round();
  const std::uint64_t working_set = GetParam().columns * GetParam().depth;
  const auto all_protected = [&] {
    for (std::uint64_t item = 0; item < working_set; ++item)
      if (!cache.is_protected(kOwner, item)) return false;
    return true;
  };
  ASSERT_TRUE(all_protected());
  const std::uint64_t before = reads.total(kOwner);
  // The same sweep twice, and calls of the working set between other sweeps.
  large_sweep(2);
  large_sweep(2);
  EXPECT_TRUE(all_protected());
  for (std::uint64_t c = 0; c < GetParam().columns; c += 3) {
    large_sweep(3 + c);
    call(c);
  }
  round();
  EXPECT_EQ(reads.total(kOwner), before) << "the working set stays decoded";
}

INSTANTIATE_TEST_SUITE_P(Patterns, RepeatedCalls,
                         testing::Values(
                             // A call passes its share, so it recycles its own blocks.
                             CallPattern{"PointSeriesPastTheShare", 96 << 10, 20, 32, 1, 1},
                             CallPattern{"PointSeriesWithinTheShare", 16 << 10, 200, 16, 1, 1},
                             CallPattern{"ChunkedWindows", 64 << 10, 100, 8, 6, 3},
                             // Nearly as many blocks as the cache has entries.
                             CallPattern{"ManySmallBlocks", 4 << 10, 120, 32, 2, 1}),
                         [](const auto& info) { return info.param.name; });

// One call coming back to its blocks, however often and however many, is
// one sweep: it protects nothing, so it cannot push out what calls share.
TEST(DecodedBlockCache, ACallAloneProtectsNothing) {
  DecodedBlockCache cache;
  BlockReads reads(cache);
  const std::uint64_t block = 128 << 10;
  reads.sweep(1, 0, 8, block, 5);  // within the call's share
  reads.sweep(2, 0, 2 * DecodedBlockCache::kBudgetBytes / block, block, 2);  // past the budget
  EXPECT_EQ(cache.protected_bytes(), 0u);
  EXPECT_EQ(reads.most_decodes(2), 2u) << "past its share a call recycles its own blocks";
  EXPECT_LE(cache.held_bytes(), DecodedBlockCache::kBudgetBytes);
}

// A cache whose first `count` blocks of 1 MiB (owner 1) two calls read, so
// that they are protected.
class ProtectedBlocks : public testing::Test {
 protected:
  static constexpr std::uint64_t block = 1 << 20;
  DecodedBlockCache cache;
  BlockReads reads{cache};
  const std::uint64_t max = cache.max_bytes(), share = cache.call_max_bytes();

  void protect(std::uint64_t count) {
    reads.sweep(1, 0, count, block);
    reads.sweep(1, 0, count, block);
    ASSERT_EQ(cache.protected_bytes(), count * block);
  }
};

// Lowered limits, and calls whose share was widened, take room from
// probation first; what is protected goes last, least recently used first.
TEST_F(ProtectedBlocks, WidenedCallsAndLowerLimitsTakeProbationFirst) {
  protect(30);
  cache.set_byte_limits(max, share + 24 * block);
  reads.sweep(2, 0, 40, block);
  EXPECT_EQ(cache.protected_bytes(), 30 * block) << "the widened share fits beside them";
  cache.set_byte_limits(max, share);
  EXPECT_EQ(cache.protected_bytes(), 30 * block);

  cache.set_byte_limits(20 * block, share);
  EXPECT_EQ(cache.held_bytes(), 20 * block);
  EXPECT_EQ(cache.protected_bytes(), 20 * block);
  EXPECT_FALSE(cache.is_protected(1, 9));
  EXPECT_TRUE(cache.is_protected(1, 10));
  EXPECT_TRUE(cache.is_protected(1, 29));
}

// A call whose share its job widened, for blocks it comes back to within
// the call, keeps them where what earlier calls came back to fills the
// cache: those give way, least recently used first.
TEST_F(ProtectedBlocks, AWidenedShareTakesItsRoomFromWhatIsProtected) {
  protect(60);
  cache.set_byte_limits(max, share + 14 * block);
  reads.sweep(2, 0, 12, block, 3);
  EXPECT_EQ(reads.most_decodes(2), 1u);
  EXPECT_EQ(cache.held_bytes(), max);
  EXPECT_EQ(cache.protected_bytes(), max - 12 * block);
  EXPECT_FALSE(cache.is_protected(1, 7));
  EXPECT_TRUE(cache.is_protected(1, 8));
}

// A call that comes back to blocks its share gave up keeps them for the next
// call, and only where later calls are expected: a cache made for one call
// holds no more than its share and protects nothing.
TEST(DecodedBlockCache, ACallComingBackKeepsItsBlocksOnlyForLaterCalls) {
  const std::uint64_t block = 256 << 10, blocks = 3 * DecodedBlockCache::kCallBudgetBytes / block;
  for (const bool later : {true, false}) {
    DecodedBlockCache cache;
    cache.set_later_calls(later);
    BlockReads reads(cache);
    reads.sweep(1, 0, blocks, block, 2);
    EXPECT_EQ(reads.most_decodes(1), 2u) << later;
    if (later) {
      EXPECT_EQ(cache.held_bytes(), blocks * block);
      reads.sweep(1, 0, blocks, block);
      EXPECT_EQ(reads.most_decodes(1), 2u) << "the next call finds them all";
      EXPECT_EQ(cache.protected_bytes(), blocks * block);
    } else {
      EXPECT_EQ(cache.held_bytes(), DecodedBlockCache::kCallBudgetBytes);
      reads.sweep(1, 0, blocks, block);
      EXPECT_EQ(reads.most_decodes(1), 3u);
      EXPECT_EQ(cache.protected_bytes(), 0u);
    }
  }
}
