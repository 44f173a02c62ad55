// One account of the memory a job's reads hold beyond their inputs and their
// results, by what holds it. Every planner decision that asks how much is
// left asks this ledger, so no two of them can disagree on it, and its peak is
// what a plan reports as held.
//
// The decoded-block cache is the one holder that can give memory back: a
// block it drops costs a decode, while a part, an output or a fold's state
// refused costs a whole pass. So the cache is granted what the others leave
// of what it asks for, and yields as they take more; the ledger sets its
// limits through the hook the job installs.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

namespace nuv::storage {

enum class Holding : std::uint8_t {
  DecodedBlocks,  // the decoded-block cache beyond its own share
  Stages,         // parts of nodes read into memory for a walk
  KeptOutputs,    // whole reduction outputs and bands kept for the job
  FoldState,      // what a fold running holds beside the blocks it reads
  KeptWhole,      // whole copies of nodes the job reads in their place
};
inline constexpr std::size_t kHoldings = 5;

constexpr std::string_view holding_name(Holding h) {
  constexpr std::array<std::string_view, kHoldings> names{
      "decoded blocks", "stages", "kept outputs", "fold state", "kept whole"};
  return names[static_cast<std::size_t>(h)];
}

class BudgetLedger {
 public:
  explicit BudgetLedger(std::uint64_t budget) : budget_(budget) {}

  std::uint64_t budget() const { return budget_; }
  void set_budget(std::uint64_t bytes) {
    budget_ = bytes;
    rebalance();
  }

  std::uint64_t held() const { return firm_ + cache_granted_; }
  std::uint64_t held(Holding h) const {
    return h == Holding::DecodedBlocks ? cache_granted_ : accounts_[index(h)];
  }
  // What a holder may still take: the cache yields to it.
  std::uint64_t left() const { return budget_ - std::min(budget_, firm_); }
  // Whether `bytes` more fit beside what the holders but the cache hold.
  bool fits(std::uint64_t bytes) const { return firm_ <= budget_ && bytes <= budget_ - firm_; }
  std::uint64_t peak() const { return peak_; }
  std::uint64_t peak(Holding h) const { return peaks_[index(h)]; }

  // Holders other than the cache.
  void take(Holding h, std::uint64_t bytes) {
    accounts_[index(h)] += bytes;
    firm_ += bytes;
    peaks_[index(h)] = std::max(peaks_[index(h)], accounts_[index(h)]);
    rebalance();
  }
  void give_back(Holding h, std::uint64_t bytes) {
    bytes = std::min(bytes, accounts_[index(h)]);
    accounts_[index(h)] -= bytes;
    firm_ -= bytes;
    rebalance();
  }

  // The decoded-block cache asks to keep `bytes` more (or no longer), and is
  // granted what the other holders leave of all it asked for.
  void ask_for_cache(std::uint64_t bytes) {
    cache_asked_ += bytes;
    rebalance();
  }
  void release_cache(std::uint64_t bytes) {
    cache_asked_ -= std::min(bytes, cache_asked_);
    rebalance();
  }
  std::uint64_t cache_asked() const { return cache_asked_; }
  // What the cache may still ask for and be granted now.
  std::uint64_t cache_room() const { return left() - std::min(left(), cache_asked_); }
  // Called with the cache's grant each time it changes.
  void set_cache_hook(std::function<void(std::uint64_t granted)> hook) {
    cache_hook_ = std::move(hook);
  }

  // Bytes taken while this lives.
  class Hold {
   public:
    Hold(BudgetLedger& ledger, Holding h, std::uint64_t bytes)
        : ledger_(ledger), holding_(h), bytes_(bytes) {
      ledger.take(h, bytes);
    }
    ~Hold() { ledger_.give_back(holding_, bytes_); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    BudgetLedger& ledger_;
    Holding holding_;
    std::uint64_t bytes_;
  };

 private:
  static std::size_t index(Holding h) { return static_cast<std::size_t>(h); }
  void rebalance() {
    const std::uint64_t granted = std::min(cache_asked_, left());
    if (granted != cache_granted_) {
      cache_granted_ = granted;
      peaks_[index(Holding::DecodedBlocks)] =
          std::max(peaks_[index(Holding::DecodedBlocks)], granted);
      if (cache_hook_) cache_hook_(granted);
    }
    peak_ = std::max(peak_, held());
  }

  std::uint64_t budget_;
  std::array<std::uint64_t, kHoldings> accounts_{};  // the cache's slot unused
  std::array<std::uint64_t, kHoldings> peaks_{};
  std::uint64_t firm_ = 0;  // all holders but the cache
  std::uint64_t cache_asked_ = 0;
  std::uint64_t cache_granted_ = 0;
  std::uint64_t peak_ = 0;
  std::function<void(std::uint64_t)> cache_hook_;
};

}  // namespace nuv::storage
