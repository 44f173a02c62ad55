// One account of the memory a job's reads hold beyond their inputs and their
// results, by what holds it. Every planner decision that asks how much is
// left asks this ledger, so no two of them can disagree on it, and its peak is
// what a plan reports as held.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

namespace nuv::storage {

enum class Holding : std::uint8_t {
  DecodedBlocks,  // the decoded-block cache widened past its own share
  Stages,         // parts of nodes read once into memory for a walk
  KeptOutputs,    // whole reduction outputs and bands kept for the job
  FoldState,      // what a fold running holds beside its output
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
  void set_budget(std::uint64_t bytes) { budget_ = bytes; }

  std::uint64_t held() const { return held_; }
  std::uint64_t held(Holding h) const { return accounts_[static_cast<std::size_t>(h)]; }
  // What all accounts leave of the budget.
  std::uint64_t left() const { return budget_ - std::min(budget_, held_); }
  // What the accounts but `h` leave: a holder's own share counts once.
  std::uint64_t left_beside(Holding h) const {
    const std::uint64_t others = held_ - held(h);
    return budget_ - std::min(budget_, others);
  }
  std::uint64_t peak() const { return peak_; }
  std::uint64_t peak(Holding h) const { return peaks_[static_cast<std::size_t>(h)]; }

  void take(Holding h, std::uint64_t bytes) {
    const auto k = static_cast<std::size_t>(h);
    accounts_[k] += bytes;
    held_ += bytes;
    peaks_[k] = std::max(peaks_[k], accounts_[k]);
    peak_ = std::max(peak_, held_);
  }
  void give_back(Holding h, std::uint64_t bytes) {
    const auto k = static_cast<std::size_t>(h);
    bytes = std::min(bytes, accounts_[k]);
    accounts_[k] -= bytes;
    held_ -= bytes;
  }

  // Bytes taken while this lives.
  class Hold {
   public:
    Hold(BudgetLedger& ledger, Holding h, std::uint64_t bytes)
        : ledger_(&ledger), holding_(h), bytes_(bytes) {
      ledger.take(h, bytes);
    }
    ~Hold() {
      if (ledger_ != nullptr) ledger_->give_back(holding_, bytes_);
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    BudgetLedger* ledger_;
    Holding holding_;
    std::uint64_t bytes_;
  };

 private:
  std::uint64_t budget_;
  std::array<std::uint64_t, kHoldings> accounts_{};
  std::array<std::uint64_t, kHoldings> peaks_{};
  std::uint64_t held_ = 0;
  std::uint64_t peak_ = 0;
};

}  // namespace nuv::storage
